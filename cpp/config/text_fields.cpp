/*
 * Holds the accepted spellings of the text options and maps a spelling to the position of its
 * group, so that aliases of one choice yield the same number.
 */
#include <string>
#include <vector>

#include "config/quarvo_config.hpp"

namespace quarvo {

const std::vector<TextFieldSpellings>& text_field_spellings() {
    // Built once on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<TextFieldSpellings> spellings = {
        {"partitioner", {{"vorrel"}, {"lumo"}, {"fastvorrel"}, {"fastlumo"}, {"pyramid_lumo"}}},
        {"reduce_method",
         {{"variance", "variance_ordered", "VarianceOrdered"},
          {"centroid_fps", "CentroidFPS"},
          {"medoid_fps", "MedoidFPS"},
          {"stratified", "Stratified"},
          {"orthant_stratified", "OrthantStratified"}}},
        {"generation_strategy",
         {{"epanechnikov", "Epanechnikov"},
          {"multivariate_kde", "MultivariateKDE"},
          {"bootstrap", "BootstrapNoise"},
          {"copula", "UnivariateCopula"},
          {"simplex_mixup", "SimplexMixup"},
          {"laplace", "Laplace"},
          {"auto", "Auto"}}},
    };
    return spellings;
}

// Matching is exact, including case: "MedoidFPS" for reduce_method gives 2, its group's position.
// An unknown field and an unknown value both give -1.
int text_spelling_group(const std::string& field, const std::string& value) {
    for (const TextFieldSpellings& f : text_field_spellings()) {
        if (field != f.field) continue;
        for (std::size_t g = 0; g < f.groups.size(); ++g) {
            for (const char* spelling : f.groups[g]) {
                if (value == spelling) return static_cast<int>(g);
            }
        }
    }
    return -1;
}

}  // namespace quarvo

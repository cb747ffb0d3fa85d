/*
 * Checks that saving a boosted model and loading it back keeps its predictions and settings, and
 * that damaged input is refused while the receiving model stays as it was. Small models are
 * fitted, exported to a byte string or to arrays, and imported into a second model for comparison.
 * To test damage behind a valid checksum, locate() turns the source model's sizes into byte
 * offsets, a patch overwrites a field, and reseal() recomputes the checksum before the import.
 * These offsets are spelled out by hand, so a change to the exported layout must be repeated in
 * the constants, in locate() and in the patches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "booster/model_arrays.hpp"
#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "fixtures.hpp"

using Eigen::MatrixXd;
using Eigen::VectorXd;
using quarvo::QuarvoClassifier;
using quarvo::QuarvoConfig;
using quarvo::QuarvoRegressor;

namespace {

// Offsets inside a node record, as the patches below use them: 0 feature, 4 threshold, 13 left
// child, 17 right child, 21 leaf flag, 22 leaf id, 26 leaf value, 34 missing direction, 35 cover,
// 47 category set index. The last field takes 4 bytes, which ends the record at 51.
constexpr std::size_t kNodeBytes = 51;
// An 8-byte learning rate, then three 4-byte counts: features at 8, leaves at 12 and nodes at 16,
// so 8 + 3 * 4 = 20.
constexpr std::size_t kTreeHeaderBytes = 20;

MatrixXd random_matrix(int n, int d, unsigned seed) { return fixtures::random_normal(n, d, seed); }

// Reads columns 0 to 2, so X needs at least three columns.
VectorXd regression_target(const MatrixXd& X) {
    VectorXd y(X.rows());
    for (int i = 0; i < X.rows(); ++i) y[i] = std::sin(2 * X(i, 0)) + X(i, 1) * X(i, 2);
    return y;
}

// Labels a row 1 when x0 + 0.5 * x1^2 exceeds 0.4: (0.1, 1.0) gives 0.6 and label 1, (0.1, 0.5)
// gives 0.225 and label 0.
VectorXd class_target(const MatrixXd& X) {
    VectorXd y(X.rows());
    for (int i = 0; i < X.rows(); ++i) y[i] = X(i, 0) + 0.5 * X(i, 1) * X(i, 1) > 0.4 ? 1.0 : 0.0;
    return y;
}

// Compares representations, not values: 0.0 and -0.0 differ, while NaNs with the same bits match.
// The size test comes first so that memcmp never reads past the shorter vector.
bool bits_equal(const VectorXd& a, const VectorXd& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
}

// A small model boosted on the rows themselves, cheap enough to corrupt thousands of times.
QuarvoConfig small_plain_config() {
    // The tests that use this configuration fit matrices of 3 columns, well below the threshold of
    // 100.
    QuarvoConfig c;
    c.n_rounds = 4;
    c.max_depth = 2;
    c.d_geom_threshold = 100;
    return c;
}

// FNV-1a over the first n bytes, so a caller can leave the stored checksum out of the hash.
std::uint64_t fnv1a64(const std::string& s, std::size_t n) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        // Without the cast, bytes from 0x80 up would be sign-extended where char is signed and
        // would disturb the high bits of the hash.
        h ^= static_cast<unsigned char>(s[i]);
        h *= 1099511628211ULL;
    }
    return h;
}

// Rewrites the trailing checksum so that only the structural checks can catch a patch.
void reseal(std::string& s) {
    // The hash covers everything but the last 8 bytes, which then receive it low byte first. The
    // string must hold at least 8 bytes, or the unsigned subtraction wraps around.
    const std::uint64_t h = fnv1a64(s, s.size() - 8);
    for (int i = 0; i < 8; ++i) s[s.size() - 8 + i] = static_cast<char>((h >> (8 * i)) & 0xFF);
}

// Overwrites 4 bytes in place, low byte first whatever the host's byte order: 5000 is 0x1388 and
// becomes 88 13 00 00, and -1 becomes four FF bytes. The string never grows, so at + 3 must lie
// inside it.
void put_i32(std::string& s, std::size_t at, std::int32_t v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Copies the bit pattern of the double, so NaN and infinity reach the bytes unchanged.
void put_f64(std::string& s, std::size_t at, double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Offsets of the documented layout, located from the end of a model's bytes.
struct Layout {
    std::size_t first_tree;  // start of the first tree record
    std::size_t last_tree;   // start of the last tree record
    std::size_t n_features;  // the model's feature count
    std::size_t tree_count;
    std::size_t fitted;

    // Passing the node count gives the first byte after the node array, where the count of
    // category sets sits; two patches rely on that.
    std::size_t node(std::size_t k) const { return last_tree + kTreeHeaderBytes + kNodeBytes * k; }
};

// Works backwards from the checksum, because the part before the trees includes strings and lists
// of varying length. The sizes come from m, so s must be the export of that same model.
Layout locate(const quarvo::QuarvoBase& m, const std::string& s) {
    Layout L{};
    std::size_t end = s.size() - 8;
    for (std::size_t t = m.trees.size(); t-- > 0;) {
        // A 4-byte count of sets, then for each set a 4-byte length and 8 bytes per entry. No sets
        // take 4 bytes; one set of three entries takes 4 + 4 + 24 = 32.
        std::size_t set_bytes = 4;
        for (const auto& set : m.trees[t].tree.category_sets) set_bytes += 4 + 8 * set.size();
        // The extra 4 is the length of the importance list. A tree with 7 nodes, no category sets
        // and 3 importances takes 20 + 357 + 4 + 4 + 24 = 409 bytes.
        end -= kTreeHeaderBytes + kNodeBytes * m.trees[t].tree.nodes.size() + set_bytes + 4 +
               8 * m.trees[t].tree.feature_importances.size();
        // True on the first pass, since the loop visits the trees from last to first.
        if (t + 1 == m.trees.size()) L.last_tree = end;
    }
    L.first_tree = end;
    L.tree_count = end - 4;
    L.n_features = end - 8;
    // The 16 stands for four 4-byte lengths, one ahead of each of the four lists.
    const std::size_t traces =
        8 * (m.rho_trace.size() + m.yw_eff_trace.size() + m.train_score.size() + m.validation_score.size()) + 16;
    // fitted, init_score, n_outputs, the initial-score list, last_noise_modulation, convergence_round.
    L.fitted = L.n_features - traces - 4 - 8 - 8 * m.init_scores.size() - 4 - 4 - 8 - 1;
    return L;
}

// Any exception other than std::invalid_argument escapes from here and fails the test. ADD_FAILURE
// does not return, so a loop of corruptions goes on to report the others.
void expect_refused(quarvo::QuarvoBase& target, const std::string& bytes, const std::string& what) {
    try {
        quarvo::import_state(target, bytes);
        ADD_FAILURE() << what << ": accepted";
    } catch (const std::invalid_argument& e) {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid model state: ", 0), 0u) << what << ": " << e.what();
    }
}

}  // namespace

TEST(ModelIo, RoundTripPredictsBitIdentically) {
    const MatrixXd X = random_matrix(400, 5, 7);
    const MatrixXd X_new = random_matrix(200, 5, 8);
    QuarvoConfig c;
    c.n_rounds = 45;  // crosses two refits of the resampled path
    c.random_state = 3;

    QuarvoRegressor reg(c);
    reg.fit(X, regression_target(X));
    // Starts from the default configuration, so the settings checked below must have come from the
    // imported bytes.
    QuarvoRegressor reg_loaded{QuarvoConfig()};
    quarvo::import_state(reg_loaded, quarvo::export_state(reg));
    EXPECT_TRUE(bits_equal(reg.predict_raw(X_new), reg_loaded.predict_raw(X_new)));
    EXPECT_EQ(reg_loaded.config.n_rounds, 45);
    EXPECT_EQ(reg_loaded.config.random_state, 3);
    EXPECT_EQ(reg_loaded.config.reduce_method, "variance");
    EXPECT_EQ(reg_loaded.rho_trace, reg.rho_trace);
    EXPECT_EQ(reg_loaded.yw_eff_trace, reg.yw_eff_trace);
    EXPECT_EQ(reg_loaded.last_noise_modulation, reg.last_noise_modulation);
    EXPECT_EQ(reg_loaded.n_features(), 5);
    // The format is canonical: exporting the loaded model gives the same bytes.
    EXPECT_EQ(quarvo::export_state(reg_loaded), quarvo::export_state(reg));
    // Split gains (state version 5) come back; leaves have none.
    for (std::size_t t = 0; t < reg.trees.size(); ++t) {
        const auto& before = reg.trees[t].tree.nodes;
        const auto& after = reg_loaded.trees[t].tree.nodes;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i].is_leaf) {
                // NaN is unequal to itself, so EXPECT_EQ on the two gains would fail for leaves.
                EXPECT_TRUE(std::isnan(after[i].gain));
            } else {
                EXPECT_TRUE(std::isfinite(before[i].gain));
                EXPECT_EQ(after[i].gain, before[i].gain);
            }
        }
    }

    QuarvoClassifier clf(c);
    clf.fit(X, class_target(X));
    QuarvoClassifier clf_loaded{QuarvoConfig()};
    quarvo::import_state(clf_loaded, quarvo::export_state(clf));
    EXPECT_TRUE(bits_equal(clf.predict_raw(X_new), clf_loaded.predict_raw(X_new)));

    // A loaded model refits from scratch like any other.
    clf_loaded.fit(X, class_target(X));
    // Refitting gives the same bits only if the configuration, random_state included, was restored
    // along with the trees.
    EXPECT_TRUE(bits_equal(clf.predict_raw(X_new), clf_loaded.predict_raw(X_new)));
}

TEST(ModelIo, UnfittedAndTreelessModelsRoundTrip) {
    QuarvoConfig c = small_plain_config();
    c.partitioner = "lumo";
    QuarvoRegressor unfitted(c);
    QuarvoRegressor loaded{QuarvoConfig()};
    quarvo::import_state(loaded, quarvo::export_state(unfitted));
    EXPECT_FALSE(loaded.fitted);
    EXPECT_EQ(loaded.config.partitioner, "lumo");
    // An unfitted model reports std::runtime_error, whereas a wrong column count on a fitted one
    // is std::invalid_argument, as checked at the end.
    EXPECT_THROW(loaded.predict_raw(MatrixXd::Zero(2, 3)), std::runtime_error);

    // With zero rounds, fit() still marks the model as fitted but adds no trees. The import below
    // goes into the model already used above, so it must also replace the earlier unfitted state.
    c.n_rounds = 0;
    QuarvoRegressor treeless(c);
    const MatrixXd X = random_matrix(20, 3, 1);
    treeless.fit(X, regression_target(X));
    quarvo::import_state(loaded, quarvo::export_state(treeless));
    EXPECT_TRUE(loaded.fitted);
    EXPECT_TRUE(bits_equal(loaded.predict_raw(X), treeless.predict_raw(X)));
    // The column check still guards prediction after a load.
    EXPECT_THROW(loaded.predict_raw(MatrixXd::Zero(2, 4)), std::invalid_argument);
}

TEST(ModelIo, RefusesTheOtherModelKind) {
    const MatrixXd X = random_matrix(60, 3, 2);
    QuarvoClassifier clf(small_plain_config());
    clf.fit(X, class_target(X));
    QuarvoRegressor reg(small_plain_config());
    try {
        quarvo::import_state(reg, quarvo::export_state(clf));
        FAIL() << "a classifier state was loaded into a regressor";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("holds a classifier"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(reg.fitted);
}

TEST(ModelIo, TruncatedAndFlippedBytesAreRefusedAndLeaveTheModelIntact) {
    const MatrixXd X = random_matrix(80, 3, 3);
    QuarvoRegressor source(small_plain_config());
    source.fit(X, regression_target(X));
    const std::string good = quarvo::export_state(source);

    // The target holds a different fitted model; a refused load must not touch it.
    QuarvoRegressor target(small_plain_config());
    // A constant target makes this model's predictions differ from the source's, so a partly
    // applied load would show up in the final comparison.
    target.fit(X, VectorXd::Constant(X.rows(), 3.0));
    const VectorXd before = target.predict_raw(X);

    // Covers each proper prefix, from the empty string to one byte short of the full state.
    for (std::size_t len = 0; len < good.size(); ++len) {
        expect_refused(target, good.substr(0, len), "prefix of " + std::to_string(len) + " bytes");
    }
    // A char is appended here; the literal "\0" would add nothing, because it is read as an empty
    // C string.
    expect_refused(target, good + '\0', "one trailing byte");
    for (std::size_t i = 0; i < good.size(); ++i) {
        // The masks flip the lowest bit, the highest bit and the whole byte. Changing a single
        // byte ahead of the checksum always changes an FNV-1a hash, since xor and multiplication
        // by an odd number modulo 2^64 are both reversible.
        for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
            std::string bad = good;
            bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ mask);
            expect_refused(target, bad, "byte " + std::to_string(i) + " xor " + std::to_string(mask));
        }
    }
    EXPECT_TRUE(bits_equal(before, target.predict_raw(X)));
}

TEST(ModelIo, StructuralCorruptionsBehindAValidChecksumAreRefused) {
    const MatrixXd X = random_matrix(80, 3, 4);
    QuarvoRegressor source(small_plain_config());
    source.fit(X, regression_target(X));
    const std::string good = quarvo::export_state(source);
    const Layout L = locate(source, good);
    const auto& last = source.trees.back().tree.nodes;
    // A split root and at least three nodes guarantee two leaves in the tree, which the unbounded
    // searches below need in order to stop. These must be ASSERTs, as an EXPECT would let the
    // searches run.
    ASSERT_GE(last.size(), 3u);
    ASSERT_FALSE(last[0].is_leaf);
    std::size_t leaf = 0;
    while (!last[leaf].is_leaf) ++leaf;
    std::size_t leaf2 = leaf + 1;
    while (!last[leaf2].is_leaf) ++leaf2;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // One corruption: patch edits a fresh copy of the good bytes, and message must appear in the
    // resulting error, so a refusal for a different reason fails the case.
    struct Case {
        const char* name;
        std::function<void(std::string&)> patch;
        // The text separates checks on the same field: an output count of 2 is out of range, while
        // 3 gets past that and is refused because the model is a regressor.
        std::string message;
    };
    // Values sit just past a limit where that matters: feature 3 with columns 0 to 2, or a child
    // index of 0, which would lead back to the root. The importance patch skips 8 bytes after the
    // nodes, the set count and the importance count, which is right only for a tree without
    // category sets. Setting that set count to 1 makes the importance count pass for a set length
    // and the importances for its entries, so the data runs out.
    const std::vector<Case> cases = {
        {"magic", [](std::string& s) { s[0] = 'X'; }, "bad magic"},
        {"version", [](std::string& s) { put_i32(s, 4, static_cast<int>(quarvo::kStateFormatVersion) + 1); },
         "unsupported format version " + std::to_string(quarvo::kStateFormatVersion + 1)},
        {"version zero", [](std::string& s) { put_i32(s, 4, 0); }, "unsupported format version 0"},
        {"missing-direction byte", [&](std::string& s) { s[L.node(0) + 34] = 2; }, "missing-direction flag"},
        {"importance value",
         [&](std::string& s) { put_f64(s, L.node(last.size()) + 8, nan); }, "importance is not finite"},
        {"category set index", [&](std::string& s) { put_i32(s, L.node(0) + 47, 0); },
         "category set index out of range"},
        {"leaf with a category set", [&](std::string& s) { put_i32(s, L.node(leaf) + 47, 0); },
         "leaf with a category set"},
        {"category set count", [&](std::string& s) { put_i32(s, L.node(last.size()), 1); }, "truncated"},
        {"kind byte", [](std::string& s) { s[8] = 7; }, "unknown model kind"},
        {"bool byte", [&](std::string& s) { s[L.fitted] = 2; }, "not a valid bool"},
        {"string length", [](std::string& s) { put_i32(s, s.find("vorrel") - 4, 5000); }, "is too long"},
        {"feature count", [&](std::string& s) { put_i32(s, L.n_features, -1); }, "feature count"},
        {"tree count", [&](std::string& s) { put_i32(s, L.tree_count, 0x7FFFFFFF); }, "exceeds the remaining"},
        {"node count", [&](std::string& s) { put_i32(s, L.last_tree + 16, 1000000); }, "exceeds the remaining"},
        {"tree feature count", [&](std::string& s) { put_i32(s, L.last_tree + 8, 4); }, "differs from the model"},
        {"leaf count", [&](std::string& s) { put_i32(s, L.last_tree + 12, 1); }, "leaf"},
        {"learning rate", [&](std::string& s) { put_f64(s, L.last_tree, nan); }, "learning rate"},
        {"split feature", [&](std::string& s) { put_i32(s, L.node(0), 3); }, "feature out of range"},
        {"negative feature", [&](std::string& s) { put_i32(s, L.node(0), -1); }, "feature out of range"},
        {"threshold", [&](std::string& s) { put_f64(s, L.node(0) + 4, inf); }, "non-finite threshold"},
        {"child past end", [&](std::string& s) { put_i32(s, L.node(0) + 13, 1000); }, "child index out of range"},
        {"child loop", [&](std::string& s) { put_i32(s, L.node(0) + 17, 0); }, "child index out of range"},
        {"shared child", [&](std::string& s) { put_i32(s, L.node(0) + 17, last[0].left); }, "shares a child"},
        {"leaf id", [&](std::string& s) { put_i32(s, L.node(leaf) + 22, 99); }, "leaf id out of range"},
        {"repeated leaf id",
         [&](std::string& s) { put_i32(s, L.node(leaf2) + 22, last[leaf].leaf_id); }, "repeats a leaf id"},
        {"leaf value", [&](std::string& s) { put_f64(s, L.node(leaf) + 26, nan); }, "non-finite leaf value"},
        {"leaf with child", [&](std::string& s) { put_i32(s, L.node(leaf) + 13, 1); }, "leaf with children"},
        {"leaf made internal", [&](std::string& s) { s[L.node(leaf) + 21] = 0; }, "internal but has a leaf id"},
        {"leaf testing a feature", [&](std::string& s) { put_i32(s, L.node(leaf), 1); }, "leaf that tests a feature"},
        {"negative cover", [&](std::string& s) { put_i32(s, L.node(0) + 35, -2); }, "negative cover"},
        {"initial score", [&](std::string& s) { put_f64(s, L.fitted + 1, inf); }, "initial score"},
        {"output count", [&](std::string& s) { put_i32(s, L.fitted + 9, 0); }, "output count out of range"},
        {"two outputs", [&](std::string& s) { put_i32(s, L.fitted + 9, 2); }, "output count out of range"},
        {"regressor with outputs", [&](std::string& s) { put_i32(s, L.fitted + 9, 3); }, "only a classifier"},
    };

    QuarvoRegressor target(small_plain_config());
    for (const Case& c : cases) {
        std::string bad = good;
        c.patch(bad);
        // Must follow the patch; with a stale checksum the import would be refused before the
        // check under test is reached.
        reseal(bad);
        try {
            quarvo::import_state(target, bad);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The target was never fitted, so a refused import that had set any of its state as loaded
    // would show here.
    EXPECT_FALSE(target.fitted);
    // The untouched bytes still load, so every refusal above came from its patch.
    quarvo::import_state(target, good);
    EXPECT_TRUE(bits_equal(source.predict_raw(X), target.predict_raw(X)));
}

TEST(ModelIo, ExportRefusesStateThatCouldNotBeLoaded) {
    const MatrixXd X = random_matrix(40, 3, 5);
    QuarvoRegressor m(small_plain_config());
    m.fit(X, regression_target(X));
    // Damages the model in memory after a valid fit. Tree numbers in the message count from 0, so
    // trees[1] is reported as tree 1.
    m.trees[1].tree.nodes.back().value = std::numeric_limits<double>::infinity();
    try {
        quarvo::export_state(m);
        FAIL() << "exported a non-finite leaf value";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot export model state: tree 1:", 0), 0u) << e.what();
    }
}

// The ensemble as arrays and back: the same state; damaged arrays are refused
// before they reach the model, which keeps what it had.
TEST(ModelArrays, RoundTripAndRefusals) {
    const Eigen::MatrixXd X = fixtures::random_normal(200, 3, 81);
    const Eigen::VectorXd y = X.col(0) + X.col(1).cwiseProduct(X.col(2));
    quarvo::QuarvoConfig c;
    c.n_rounds = 6;
    c.d_geom_threshold = 3;
    quarvo::QuarvoRegressor reg(c);
    reg.fit(X, y);
    const quarvo::EnsembleArrays arrays = quarvo::ensemble_arrays(reg);
    quarvo::QuarvoRegressor loaded(c);
    quarvo::load_ensemble_arrays(loaded, arrays);
    // Comparing exported bytes covers the whole saved state at once. The loaded model was given
    // the same configuration but never fitted, so the rest must come from the arrays.
    EXPECT_EQ(quarvo::export_state(loaded), quarvo::export_state(reg));

    // Works on a copy, so damage does not build up between calls, and compares the model after
    // each refusal, not just at the end.
    const auto refused = [&](const std::function<void(quarvo::EnsembleArrays&)>& damage) {
        quarvo::EnsembleArrays bad = arrays;
        damage(bad);
        EXPECT_THROW(quarvo::load_ensemble_arrays(loaded, bad), std::invalid_argument);
        EXPECT_EQ(quarvo::export_state(loaded), quarvo::export_state(reg));
    };
    refused([](quarvo::EnsembleArrays& a) { a.trees[0].left[0] = 0; });            // a cycle to the root
    refused([](quarvo::EnsembleArrays& a) { a.trees[0].left[0] = 1 << 20; });      // past the node array
    refused([](quarvo::EnsembleArrays& a) { a.trees[0].feature[0] = 99; });        // a column the model lacks
    refused([](quarvo::EnsembleArrays& a) { a.trees[1].value.pop_back(); });       // unequal lengths
    refused([](quarvo::EnsembleArrays& a) { a.init_scores.push_back(1.0); });      // one score per output
    // Seven importances for a model with three columns.
    refused([](quarvo::EnsembleArrays& a) { a.trees[2].importances.assign(7, 0.0); });
    // The model is a regressor with a single output, so three outputs contradict both its kind and
    // its initial scores.
    refused([](quarvo::EnsembleArrays& a) { a.n_outputs = 3; });
}

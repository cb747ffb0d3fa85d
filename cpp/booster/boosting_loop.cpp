// The boosting loop: row cap, binning, and the plain and resampled paths.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "booster/quarvo_base.hpp"
#include "resampling/resampler.hpp"
#include "losses/softmax.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/parallel_for.hpp"
#include "concurrency/thread_count.hpp"
#include "portable_algorithms.hpp"
#include "trees/grower.hpp"
#include "trees/predictor.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quarvo {

namespace {

// From this many rows a per-row pass over the training rows is split across
// the fit's threads.
constexpr Eigen::Index kParallelRows = 1 << 15;


#if defined(__GLIBC__)
// From this many bytes held free by the allocator a fit hands them back.
constexpr std::size_t kTrimFreeBytes = std::size_t{32} << 20;

std::size_t allocator_free_bytes() {
#if __GLIBC_PREREQ(2, 33)
    return mallinfo2().fordblks;
#else
    return kTrimFreeBytes;  // no count to read: always hand them back
#endif
}
#endif

bool has_infinity(const DataView& X) { return X.array().isInf().any(); }

// Frees a matrix's or vector's storage now (not when it goes out of scope).
template <class M>
void free_storage(M& m) {
    M().swap(m);
}

// The fit rows' scores (F_fit), brought up to date only when read: at a
// refit and when the round monitor reads the training loss. The trees were
// grown on a training set whose first rows are exactly the fit rows red_idx,
// each once (TrainingSet): such a row's training score took
// the same additions (score += scale * leaf value, round after round) as its
// fit score would, so it is copied; only the other fit rows walk the trees
// added since the last update, each row's additions in round order. The
// scores are the same to the bit as updating them after every round.
class FitScoreUpdate {
public:
    // With `bits` (the fit rows' edge bits, routable), the other fit rows
    // walk the trees by their codes (`codes`, coded by `binner`) and their
    // values are not gathered; otherwise by their values.
    FitScoreUpdate(const vorrel::Binner& binner, const BinMatrix& codes, const vorrel::EdgeBits* bits)
        : binner_(binner), codes_(codes), bits_(bits) {}

    // After every change of the training set (F_fit up to date): the set's
    // first rows are X_fit's rows red_idx (the Resampler's TrainingSet
    // contract; checked here to be in range and pairwise distinct); lists
    // the other fit rows, and gathers their values when they walk by values.
    void reset(const DataView& X_fit, Eigen::Index n_train, const VectorXi& red_idx, std::size_t n_trees) {
        first_pending_ = n_trees;
        const Eigen::Index n = X_fit.rows();
        const Eigen::Index n_real = red_idx.size();
        std::vector<char> kept(static_cast<std::size_t>(n), 0);
        bool matches = n_train >= n_real;
        for (Eigen::Index i = 0; matches && i < n_real; ++i) {
            const Eigen::Index r = red_idx[i];
            matches = r >= 0 && r < n && !kept[static_cast<std::size_t>(r)];
            if (matches) kept[static_cast<std::size_t>(r)] = 1;
        }
        // Without the contract every fit row walks the trees.
        if (!matches) std::fill(kept.begin(), kept.end(), 0);
        rest_.clear();
        for (Eigen::Index r = 0; r < n; ++r) {
            if (!kept[static_cast<std::size_t>(r)]) rest_.push_back(r);
        }
        if (bits_ == nullptr) X_rest_ = X_fit(rest_, Eigen::all);
        red_idx_ = matches ? red_idx : VectorXi();
    }

    // Adds to F_fit the trees grown since the last update (trees[first ..),
    // K per round, output k's tree k-th in its round); F_train: the training
    // set's scores.
    void update(const std::vector<QuarvoBase::WeakLearner>& trees, int K, const MatrixXd& F_train, MatrixXd& F_fit,
                int threads) {
        if (first_pending_ >= trees.size()) return;
        for (int k = 0; k < K; ++k) {
            std::vector<vorrel::ScaledTree> added;
            for (std::size_t t = first_pending_ + static_cast<std::size_t>(k); t < trees.size();
                 t += static_cast<std::size_t>(K)) {
                added.push_back({&trees[t].tree, trees[t].learning_rate});
            }
            const Eigen::Index col = k;
            const Eigen::Index n_real = red_idx_.size();
            double* F = F_fit.col(col).data();
            const double* train = F_train.col(col).data();
            // Distinct rows: no two chunks write one score.
            vorrel::parallel_for(n_real, n_real >= kParallelRows ? threads : 1, kParallelRows / 2,
                                 [&](std::ptrdiff_t i0, std::ptrdiff_t i1) {
                                     for (std::ptrdiff_t i = i0; i < i1; ++i) F[red_idx_[i]] = train[i];
                                 });
            if (rest_.empty()) continue;
            F_rest_.resize(static_cast<Eigen::Index>(rest_.size()));
            for (std::size_t i = 0; i < rest_.size(); ++i) F_rest_[static_cast<Eigen::Index>(i)] = F[rest_[i]];
            if (bits_ != nullptr) {
                vorrel::accumulate_trees_by_codes(added, binner_, codes_, *bits_, rest_, F_rest_, threads);
            } else {
                vorrel::accumulate_trees(added, X_rest_, F_rest_, threads);
            }
            for (std::size_t i = 0; i < rest_.size(); ++i) F[rest_[i]] = F_rest_[static_cast<Eigen::Index>(i)];
        }
        first_pending_ = trees.size();
    }

    // Frees the gathered rows before a refit (F_fit up to date), which
    // holds its own buffers meanwhile; reset() gathers them again for the
    // set the refit leaves.
    void release() {
        free_storage(red_idx_);
        free_storage(X_rest_);
        free_storage(F_rest_);
        std::vector<Eigen::Index>().swap(rest_);
    }

private:
    const vorrel::Binner& binner_;
    const BinMatrix& codes_;
    const vorrel::EdgeBits* bits_;
    std::size_t first_pending_ = 0;  // the first tree not yet added to F_fit
    VectorXi red_idx_;  // the training set's first rows (empty: none copied)
    std::vector<Eigen::Index> rest_;
    MatrixXd X_rest_;
    VectorXd F_rest_;
};

// n rows of the initial scores, one column per output.
MatrixXd scores_from(const std::vector<double>& init, Eigen::Index rows) {
    MatrixXd F(rows, static_cast<Eigen::Index>(init.size()));
    for (Eigen::Index k = 0; k < F.cols(); ++k) F.col(k).setConstant(init[static_cast<std::size_t>(k)]);
    return F;
}

// The last K trees of the ensemble with their shrinkage, output by output.
std::vector<vorrel::ScaledTree> last_round(const std::vector<QuarvoBase::WeakLearner>& trees, int K) {
    std::vector<vorrel::ScaledTree> round;
    for (std::size_t t = trees.size() - static_cast<std::size_t>(K); t < trees.size(); ++t) {
        round.push_back({&trees[t].tree, trees[t].learning_rate});
    }
    return round;
}

}  // namespace

vorrel::TreeParams QuarvoBase::round_tree_params(int round) const {
    vorrel::TreeParams p;
    // Depths below 0 behave like 0 (a single leaf); avoid shifting by a negative count.
    p.max_leaves = 2 << std::max(config.max_depth, 0);
    p.min_samples_leaf = config.min_samples_leaf;
    p.max_depth = config.max_depth;
    p.n_threads = fit_threads;
    p.random_state = wrap_add(round, config.random_state);
    p.split_strategy = vorrel::SplitStrategy::Random;
    if (!config.monotonic_cst.empty()) p.monotonic = &config.monotonic_cst;
    if (!interaction_sets_.empty()) p.interaction_sets = &interaction_sets_;
    return p;
}

void QuarvoBase::grow_round(const Loss& loss, int round, const MatrixXd& X, const BinMatrix& codes,
                            const MatrixXd& Y, MatrixXd& F, const VectorXd* w, RoundWorkspace& workspace) {
    const int K = n_outputs;
    const int runs = std::max(1, std::min(fit_threads, K));
    if (workspace.runs.size() < static_cast<std::size_t>(runs)) workspace.runs.resize(static_cast<std::size_t>(runs));
    if (K == 1) {
        // The one output's gradients straight into the tree's vector, then
        // the finiteness check in one pass split across the threads.
        VectorXd& g = workspace.g;
        loss.negative_gradients(Y, F, g, fit_threads);
        const Eigen::Index n = g.size();
        std::atomic<bool> finite{true};
        vorrel::parallel_for(n, n >= kParallelRows ? fit_threads : 1, kParallelRows / 2,
                             [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
                                 if (!all_finite(g.data() + r0, r1 - r0)) finite = false;
                             });
        if (!finite) g.setZero();
        trees.push_back(fit_tree(loss, round, X, codes, workspace.g, Y.col(0), F.col(0), fit_threads, w,
                                 &workspace.runs[0], workspace.edge_bits));
        return;
    }
    MatrixXd& G = workspace.G;
    loss.negative_gradients(Y, F, G, fit_threads);
    if (!all_finite(G.data(), G.size())) G.setZero();
    // The K trees depend on the gradients alone, not on each other: each is
    // grown whole on one thread (a tree does not depend on its thread count).
    std::vector<WeakLearner> grown(static_cast<std::size_t>(K));
    // Run c grows trees K * c / runs .. K * (c + 1) / runs - 1.
    vorrel::parallel_for(runs, fit_threads, 1, [&](std::ptrdiff_t c0, std::ptrdiff_t c1) {
        for (std::ptrdiff_t c = c0; c < c1; ++c) {
            vorrel::GrowthWorkspace& run = workspace.runs[static_cast<std::size_t>(c)];
            for (std::ptrdiff_t k = K * c / runs; k < K * (c + 1) / runs; ++k) {
                // Tree k of round r is tree r * K + k of the ensemble and is seeded by that index.
                const int index = static_cast<int>(static_cast<std::uint32_t>(round) * static_cast<std::uint32_t>(K) +
                                                   static_cast<std::uint32_t>(k));
                grown[static_cast<std::size_t>(k)] =
                    fit_tree(loss, index, X, codes, G.col(k), Y.col(k), F.col(k), 1, w, &run, workspace.edge_bits);
            }
        }
    });
    for (WeakLearner& wl : grown) trees.push_back(std::move(wl));
}

QuarvoBase::WeakLearner QuarvoBase::fit_tree(const Loss& loss, int index, const MatrixXd& X, const BinMatrix& codes,
                                             const VectorXd& g, ColumnRef y, Eigen::Ref<VectorXd> F,
                                             int tree_threads, const VectorXd* w,
                                             vorrel::GrowthWorkspace* workspace,
                                             const vorrel::EdgeBits* edge_bits) const {
    vorrel::TreeParams params = round_tree_params(index);
    params.n_threads = tree_threads;
    params.weights = w;
    params.workspace = workspace;
    params.edge_bits = edge_bits;
    vorrel::GrownTree grown = vorrel::grow_tree(X, codes, binner, feature_indices, {}, g, params);
    WeakLearner wl;
    wl.tree = std::move(grown.tree);
    wl.learning_rate = config.learning_rate;
    std::vector<double> leaf_value(static_cast<size_t>(wl.tree.n_leaves));
    for (const vorrel::TreeNode& node : wl.tree.nodes) {
        if (node.is_leaf) leaf_value[static_cast<size_t>(node.leaf_id)] = node.value;
    }
    const VectorXi& leaf_of_row = grown.leaf_of_row;
    if (loss.refines_leaves()) {
        loss.refine_leaves(leaf_of_row, y, F, g, w, leaf_value);
        // Re-estimated values keep the bounds of monotonic constraints.
        for (std::size_t l = 0; l < grown.leaf_lower.size(); ++l) {
            leaf_value[l] = std::clamp(leaf_value[l], grown.leaf_lower[l], grown.leaf_upper[l]);
        }
        for (vorrel::TreeNode& node : wl.tree.nodes) {
            if (node.is_leaf) node.value = leaf_value[static_cast<size_t>(node.leaf_id)];
        }
    }
    // The rows' scores advance by the value of the leaf each row reached
    // while the tree was built: the leaf a descent would find, without one.
    const double lr = wl.learning_rate;
    // Each row on its own: the same values on any number of threads.
    const Eigen::Index n = F.size();
    vorrel::parallel_for(n, n >= kParallelRows ? tree_threads : 1, kParallelRows / 2,
                         [&](std::ptrdiff_t r0, std::ptrdiff_t r1) {
                             for (std::ptrdiff_t r = r0; r < r1; ++r) {
                                 F[r] += lr * leaf_value[static_cast<size_t>(leaf_of_row[r])];
                             }
                         });
    if (workspace != nullptr) workspace->leaf_of_row = std::move(grown.leaf_of_row);
    return wl;
}

void QuarvoBase::set_init_scores(const std::vector<double>& init) {
    if (init.size() == 1) {
        init_score = init[0];
    } else {
        init_scores = init;
    }
}

namespace {

// Refuses row weights the fit cannot use.
void check_sample_weight(const VectorXd& w, Eigen::Index rows) {
    if (w.size() != rows) {
        throw std::invalid_argument("sample_weight has " + std::to_string(w.size()) + " entries but X has " +
                                    std::to_string(rows) + " rows");
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < w.size(); ++i) {
        if (!(w[i] >= 0.0) || std::isinf(w[i])) {
            throw std::invalid_argument("sample_weight must hold finite values >= 0; found " + std::to_string(w[i]) +
                                        " at row " + std::to_string(i));
        }
        total += w[i];
    }
    if (!(total > 0.0)) throw std::invalid_argument("sample_weight must not be all zero");
}

// Frees a matrix's (when the fit owns it) and a vector's storage now.
void release(MatrixXd* X, VectorXd& y) {
    if (X != nullptr) free_storage(*X);
    free_storage(y);
}

// A matrix the plain fit hands its trees without reading it (rows routed by
// their codes).
const MatrixXd& no_values() {
    static const MatrixXd empty;
    return empty;
}

// Whether two values are the same bits (NaN equals NaN, 0.0 differs from -0.0).
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

template <class A, class B>
bool same_bits(const A& a, const B& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    for (Eigen::Index j = 0; j < a.cols(); ++j) {
        for (Eigen::Index i = 0; i < a.rows(); ++i) {
            if (!same_bits(a(i, j), b(i, j))) return false;
        }
    }
    return true;
}

}  // namespace

// Whether `kept` are the scores of these rows, targets and weights: equal in every bit.
bool QuarvoBase::scores_are_for(const TrainingScores& kept, const DataView& X, const VectorXd& y,
                                const VectorXd* w) {
    if ((w == nullptr) != (kept.w.size() == 0)) return false;
    return same_bits(kept.X, X) && same_bits(kept.y, y) && (w == nullptr || same_bits(kept.w, *w));
}

void QuarvoBase::fit_boosting(MatrixXd& X, VectorXd& y, const VectorXd* sample_weight) {
    fit_boosting_from(&X, X, y, sample_weight);
}

void QuarvoBase::fit_boosting_from(MatrixXd* X_owned, const DataView& X, VectorXd& y,
                                   const VectorXd* sample_weight) {
    if (sample_weight != nullptr) {
        // A row of weight 0 is a row that is not there; weights all 1 are no weights.
        const VectorXd& w = *sample_weight;
        check_sample_weight(w, X.rows());
        std::vector<Eigen::Index> kept;
        kept.reserve(static_cast<std::size_t>(w.size()));
        bool all_ones = true;
        for (Eigen::Index i = 0; i < w.size(); ++i) {
            if (w[i] != 0.0) kept.push_back(i);
            all_ones = all_ones && (w[i] == 1.0 || w[i] == 0.0);
        }
        if (static_cast<Eigen::Index>(kept.size()) < X.rows()) {
            MatrixXd X_kept_rows = X(kept, Eigen::all);
            VectorXd y_kept_rows = y(kept);
            const VectorXd w_kept_rows = w(kept);
            release(X_owned, y);
            fit_boosting(X_kept_rows, y_kept_rows, all_ones ? nullptr : &w_kept_rows);
            return;
        }
        if (all_ones) sample_weight = nullptr;
    }
    // The scores kept by the fit this one continues (if any); this fit keeps
    // its own or none.
    const std::shared_ptr<const TrainingScores> source_scores = std::exchange(training_scores, nullptr);
    const Eigen::Index n_in = X.rows();
    const Eigen::Index d = X.cols();
    // Classes count over every row, before the row cap.
    const int outputs = outputs_for(y);
    const std::unique_ptr<Loss> loss = loss_for(outputs);
    loss->check_targets(y);
    if (outputs > 1 && std::any_of(config.monotonic_cst.begin(), config.monotonic_cst.end(),
                                   [](int v) { return v != 0; })) {
        throw std::invalid_argument("monotonic_cst is not supported for more than two classes");
    }
    // Interaction sets as given, plus one set of the columns in none.
    interaction_sets_.clear();
    if (!config.interaction_cst.empty()) {
        interaction_sets_ = config.interaction_cst;
        std::vector<int> rest;
        for (int f = 0; f < static_cast<int>(d); ++f) {
            const bool listed = std::any_of(interaction_sets_.begin(), interaction_sets_.end(), [f](const auto& set) {
                return std::find(set.begin(), set.end(), f) != set.end();
            });
            if (!listed) rest.push_back(f);
        }
        if (!rest.empty()) interaction_sets_.push_back(std::move(rest));
    }

    // 1. Row cap: a seeded draw without replacement.
    MatrixXd X_capped;
    VectorXd y_capped;
    VectorXd w_capped;
    const bool capped = config.max_resample_n > 0 && config.max_resample_n < n_in;
    if (capped) {
        std::vector<Eigen::Index> all(static_cast<size_t>(n_in));
        std::iota(all.begin(), all.end(), Eigen::Index{0});
        std::uint64_t s = seed_bits(config.random_state);
        lcg_step(s);
        // The drawn rows, in draw order.
        const std::vector<Eigen::Index> perm = lcg_draw(std::move(all), static_cast<size_t>(config.max_resample_n), s);
        X_capped = X(perm, Eigen::all);
        y_capped = y(perm);
        if (sample_weight != nullptr) w_capped = (*sample_weight)(perm);
        release(X_owned, y);
    }
    const DataView X_capped_or_all = capped ? DataView(X_capped) : X;
    // The same rows as a matrix of the fit's own, when it has one.
    MatrixXd* X_capped_or_all_owned = capped ? &X_capped : X_owned;
    const VectorXd& y_capped_or_all = capped ? y_capped : y;
    const VectorXd* w_capped_or_all = capped && sample_weight != nullptr ? &w_capped : sample_weight;

    // Early stopping holds out rows of the (capped) set; the rest is trained on.
    MatrixXd X_kept;
    VectorXd y_kept;
    MatrixXd X_val;
    VectorXd y_val;
    VectorXd w_kept;
    VectorXd w_val;
    if (config.early_stopping) {
        // The classifier holds out rows class by class.
        const int strata = is_classifier() ? std::max(outputs, 2) : 0;
        const ValidationSplit split = split_validation_rows(y_capped_or_all, config.validation_fraction,
                                                            config.random_state, strata);
        X_kept = X_capped_or_all(split.train, Eigen::all);
        y_kept = y_capped_or_all(split.train);
        X_val = X_capped_or_all(split.validation, Eigen::all);
        y_val = y_capped_or_all(split.validation);
        if (w_capped_or_all != nullptr) {
            w_kept = (*w_capped_or_all)(split.train);
            w_val = (*w_capped_or_all)(split.validation);
        }
        // The rows are in X_kept and X_val now.
        if (capped) {
            release(&X_capped, y_capped);
        } else {
            release(X_owned, y);
        }
    }
    const DataView X_fit = config.early_stopping ? DataView(X_kept) : X_capped_or_all;
    // X_fit as a matrix the fit owns (null: a view of the caller's matrix).
    MatrixXd* X_fit_owned = config.early_stopping ? &X_kept : X_capped_or_all_owned;
    // y_fit, which the fit owns too.
    VectorXd* y_fit_owned = config.early_stopping ? &y_kept : (capped ? &y_capped : &y);
    // A continued fit's scores read X_fit as a matrix: the caller's is
    // copied for them. (Resampling reads the view: the partitioning model
    // keeps the rows standardised as its own matrix, the trees route the
    // kept rows by their codes.)
    MatrixXd X_fit_copy;
    const auto fit_matrix = [&]() -> const MatrixXd& {
        if (X_fit_owned == nullptr) {
            X_fit_copy = X_fit;
            X_fit_owned = &X_fit_copy;
        }
        return *X_fit_owned;
    };
    const VectorXd& y_fit = config.early_stopping ? y_kept : y_capped_or_all;
    const VectorXd* w_fit = w_capped_or_all != nullptr && config.early_stopping ? &w_kept : w_capped_or_all;
    const VectorXd* w_validation = w_capped_or_all != nullptr && config.early_stopping ? &w_val : nullptr;

    const bool resample = config.d_geom_threshold < 1 || config.d_geom_threshold < d;
    if (resample && (has_infinity(X_fit) || !all_finite(y_fit))) {
        // The resampler sorts, ranks and takes medians of features and targets.
        // Missing features (NaN) are completed for it; infinite features and
        // non-finite targets have no place there and are refused.
        throw std::invalid_argument(
            "X must not contain infinity, and y must be finite, when geometry-aware resampling is on; "
            "replace those values or set d_geom_threshold to at least the number of features");
    }

    if (continuing_) {
        if (resample) {
            throw std::invalid_argument(
                "warm start continues plain boosting only (d_geom_threshold at least the number of features): "
                "the rebuilt training set of a resampled fit is not kept with the model");
        }
        if (config.early_stopping) throw std::invalid_argument("warm start adds rounds without early stopping");
        if (outputs != n_outputs) {
            throw std::invalid_argument("warm start: the targets give " + std::to_string(outputs) +
                                        " outputs, the fitted model has " + std::to_string(n_outputs));
        }
        if (d != n_features()) {
            throw std::invalid_argument("warm start: X has " + std::to_string(d) + " columns, the fitted model " +
                                        std::to_string(n_features()));
        }
        if (config.n_rounds < n_rounds_built()) {
            throw std::invalid_argument("warm start: n_rounds=" + std::to_string(config.n_rounds) +
                                        " is below the " + std::to_string(n_rounds_built()) +
                                        " rounds the model has");
        }
    }

    // 2. Reset (a continued fit keeps its ensemble and initial scores).
    ++generation;
    if (!continuing_) {
        trees.clear();
        init_scores.clear();
    }
    n_outputs = outputs;
    // Room for the rounds up front, within reason: a huge n_rounds grows the
    // vector as the rounds come instead of asking for it all at once.
    trees.reserve(static_cast<size_t>(std::clamp(config.n_rounds, 0, 1 << 14)) * static_cast<size_t>(outputs));
    convergence_round = -1;
    rho_trace.clear();
    yw_eff_trace.clear();
    refit_trace.clear();
    train_score.clear();
    validation_score.clear();

    try {
        fit_threads = vorrel::resolve_thread_count(config.n_threads);
        // 3. Features, binned once per fit.
        feature_indices.resize(static_cast<size_t>(d));
        std::iota(feature_indices.begin(), feature_indices.end(), 0);
        // One bin per value on few-valued columns, so that every boundary
        // between two values can be split and is scored as it is made.
        binner.one_bin_per_value = true;
        binner.missing_slot = true;
        binner.n_threads = fit_threads;
        binner.categorical_columns = config.categorical_features;
        // Many-level categorical columns share bins by their mean target;
        // several outputs have no one target to order by.
        binner.category_target = outputs == 1 ? &y_fit : nullptr;
        binner.fit(X_fit, config.n_bins);
        binner.category_target = nullptr;
        X_binned = binner.transform(X_fit);

        RoundMonitor monitor(*this, *loss, config.early_stopping ? &X_val : nullptr,
                             config.early_stopping ? &y_val : nullptr, fit_threads, w_fit, w_validation);
        if (resample) {
            fit_resampled(*loss, X_fit, *y_fit_owned, w_fit, monitor);
        } else {
            // The trees route rows by their codes and edge bits where every
            // column allows it: the values are read once more here (and by
            // a continued fit's scores), then the fit's own copy of them is
            // let go. Otherwise the trees read the values.
            vorrel::EdgeBits edge_bits;
            const bool by_codes =
                binner.code_routable() && (edge_bits = binner.edge_bits(X_fit, X_binned)).routable();
            MatrixXd F_start;
            std::shared_ptr<TrainingScores> kept;
            if (keep_training_scores && !config.early_stopping) {
                kept = std::make_shared<TrainingScores>();
                kept->X = X_fit;
                kept->y = y_fit;
                if (w_fit != nullptr) kept->w = *w_fit;
            }
            if (continuing_) {
                F_start = source_scores != nullptr && scores_are_for(*source_scores, X_fit, y_fit, w_fit)
                              ? source_scores->F
                              : predict_scores(fit_matrix(), -1);
            }
            if (by_codes && X_fit_owned != nullptr) {
                // (The caller's copy, the row cap's draw or the rows kept
                // beside the validation rows: X_fit is not read from here on.)
                free_storage(*X_fit_owned);
                X_fit_owned = nullptr;
            }
            MatrixXd F_end;
            fit_plain(*loss, by_codes ? no_values() : fit_matrix(), X_binned.rows(), by_codes ? &edge_bits : nullptr,
                      F_start, *y_fit_owned, w_fit, monitor, kept != nullptr ? &F_end : nullptr);
            if (kept != nullptr) {
                kept->F = std::move(F_end);
                training_scores = std::move(kept);
            }
        }
        if (config.early_stopping) {
            // Keep the trees up to the round with the best validation score.
            const int best = monitor.best_rounds();
            trees.erase(trees.begin() + static_cast<std::ptrdiff_t>(best) * outputs, trees.end());
            convergence_round = best;
            train_score = std::move(monitor.train_scores);
            validation_score = std::move(monitor.validation_scores);
        }
#if defined(__GLIBC__)
        // The fit's working memory (scores, gradients, the rebuilt sets, the
        // partitioning model) is freed by now; hand the allocator's free
        // pages back to the system instead of keeping them for a next fit,
        // once they are many: a small fit's few megabytes stay for the next
        // one (handed back, every next fit faulted its pages in again).
        if (allocator_free_bytes() >= kTrimFreeBytes) malloc_trim(0);
#endif
    } catch (...) {
        // The previous ensemble is gone: a failed fit must not leave a model that
        // still claims to be fitted and predicts from an emptied ensemble.
        fitted = false;
        throw;
    }
}

void QuarvoBase::fit_plain(const Loss& loss, const MatrixXd& X_fit, Eigen::Index n_rows,
                           const vorrel::EdgeBits* edge_bits, MatrixXd& F_start, VectorXd& y_fit,
                           const VectorXd* w_fit, RoundMonitor& monitor, MatrixXd* F_end) {
    const MatrixXd Y = loss.encode_targets(y_fit);
    // One output's encoded targets are the targets themselves (a copy): they
    // serve the monitor too, and the fit's own y goes.
    const bool one_output = Y.cols() == 1;
    if (one_output) free_storage(y_fit);
    const ColumnRef y_train = one_output ? ColumnRef(Y.col(0)) : ColumnRef(y_fit);
    // A continued fit starts from its ensemble's scores (F_start): the
    // initial scores plus every tree's scaled leaf, summed in the order the
    // rounds added them.
    const std::vector<double> init = continuing_ ? initial_scores() : loss.init_scores(Y, w_fit);
    if (!continuing_) set_init_scores(init);
    MatrixXd F = continuing_ ? std::move(F_start) : scores_from(init, n_rows);
    // The first round's state scores the initial model too.
    loss.prepare(Y, F);
    monitor.start(init, y_train, F);
    RoundWorkspace workspace;
    workspace.edge_bits = edge_bits;
    for (int r = continuing_ ? n_rounds_built() : 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        grow_round(loss, r, X_fit, X_binned, Y, F, w_fit, workspace);
        if (monitor.after_round(r, last_round(trees, n_outputs), y_train, F)) break;
    }
    monitor.finish(n_rounds_built(), y_train, F);
    fitted = true;
    if (F_end != nullptr) *F_end = std::move(F);
}

void QuarvoBase::fit_resampled(const Loss& loss, const DataView& X_fit, VectorXd& y_fit, const VectorXd* w_fit,
                               RoundMonitor& monitor) {
    const int K = n_outputs;
    const MatrixXd Y_fit = loss.encode_targets(y_fit);
    // Sets of kept rows route by their codes and edge bits where every
    // column allows it (as plain fits do) and need not hold their values.
    vorrel::EdgeBits edge_bits;
    const bool by_codes = binner.code_routable() && (edge_bits = binner.edge_bits(X_fit, X_binned)).routable();
    Resampler resampler(config, loss, X_fit, y_fit, Y_fit, w_fit, binner, X_binned, fit_threads,
                        by_codes ? &edge_bits : nullptr);
    std::vector<double> init;
    TrainingSet set = resampler.first(init);
    // One output's encoded targets are the targets themselves (a copy), and
    // the resampler reads the targets as given only for its first set: the
    // encoded ones serve the monitor from here on, and the fit's own y goes.
    const bool one_output = Y_fit.cols() == 1 && !loss.carries_output_targets();
    if (one_output) free_storage(y_fit);
    const ColumnRef y_train = one_output ? ColumnRef(Y_fit.col(0)) : ColumnRef(y_fit);
    set_init_scores(init);
    MatrixXd F_fit = scores_from(init, X_fit.rows());
    loss.prepare(set.Y, set.F);
    monitor.start(init, y_train, F_fit);

    const Resampler::Scorer score = [this](const MatrixXd& rows) { return predict_scores(rows, -1); };
    RoundWorkspace workspace;
    FitScoreUpdate score_update(binner, X_binned, by_codes ? &edge_bits : nullptr);
    score_update.reset(X_fit, set.Y.rows(), set.red_idx, trees.size());
    const auto update_scores = [&] { score_update.update(trees, K, set.F, F_fit, fit_threads); };
    for (int r = 0; r < config.n_rounds; ++r) {
        vorrel::poll_interrupt();
        if (resampler.refit_due(r)) {
            update_scores();
            score_update.release();
            // The rounds' gradients and growth buffers are not read while the
            // set is rebuilt: the next round makes them again.
            workspace = RoundWorkspace();
            resampler.next(r, F_fit, score, set);
            score_update.reset(X_fit, set.Y.rows(), set.red_idx, trees.size());
        }
        workspace.edge_bits = set.edge_bits.n_rows > 0 ? &set.edge_bits : nullptr;
        grow_round(loss, r, set.X, set.codes, set.Y, set.F, w_fit != nullptr ? &set.w : nullptr, workspace);
        if (monitor.reads_train_scores(r)) update_scores();
        if (monitor.after_round(r, last_round(trees, K), y_train, F_fit)) break;
    }
    update_scores();
    monitor.finish(n_rounds_built(), y_train, F_fit);
    // The noise modulation of the last resampling, adopted or not.
    last_noise_modulation = resampler.noise_modulation();
    rho_trace = std::move(resampler.traces.rho);
    yw_eff_trace = std::move(resampler.traces.yw_eff);
    refit_trace = std::move(resampler.refit_trace);
    fitted = true;
}

}  // namespace quarvo

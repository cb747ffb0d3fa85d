// The _quarvo_cpp extension module: configuration record, the two estimators
// and the timing switch of the variance-ordered selection.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "booster/quarvo_config.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/thread_count.hpp"
#include "trees/forest.hpp"
#include "reduction/variance_ordered.hpp"

namespace py = pybind11;
using quarvo::QuarvoConfig;

namespace {

using FeatureMatrix = Eigen::Ref<const Eigen::MatrixXd>;
using TargetVector = Eigen::Ref<const Eigen::VectorXd>;
using LabelVector = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>;

constexpr const char* kRhoTraceDoc = "Per-refit |ρ(geom, residuals)| trace. Empty if adaptive_y_weight=False.";
constexpr const char* kYwTraceDoc = "Per-refit effective y_weight trace (= y_weight * |ρ|).";
constexpr const char* kRefitTraceDoc =
    "Per-refit record of the last fit, one dict per refit of the training set: round, n_real (real rows "
    "kept), n_synthetic (synthetic rows added), noise_modulation, adopted (False when the new set was "
    "discarded), seconds (the whole refit), and the seconds of its stages: partitioning_seconds, "
    "noise_seconds, reduction_seconds, generation_seconds, assembly_seconds, rebuild_seconds. "
    "A diagnostic: not kept in the saved state.";

// The refit records as Python dicts (built with the interpreter lock held).
py::list refit_trace_list(const std::vector<quarvo::QuarvoBase::RefitRecord>& trace) {
    py::list out;
    for (const auto& r : trace) {
        py::dict d;
        d["round"] = r.round;
        d["n_real"] = r.n_real;
        d["n_synthetic"] = r.n_synthetic;
        d["noise_modulation"] = r.noise_modulation;
        d["adopted"] = r.adopted;
        d["seconds"] = r.seconds;
        d["partitioning_seconds"] = r.stages.partitioning;
        d["noise_seconds"] = r.stages.noise;
        d["reduction_seconds"] = r.stages.reduction;
        d["generation_seconds"] = r.stages.generation;
        d["assembly_seconds"] = r.stages.assembly;
        d["rebuild_seconds"] = r.rebuild;
        out.append(std::move(d));
    }
    return out;
}

std::string config_repr(const QuarvoConfig& c) {
    char lr[64];
    std::snprintf(lr, sizeof lr, "%f", c.learning_rate);
    return "<QuarvoConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
           " max_depth=" + std::to_string(c.max_depth) + ">";
}

Eigen::MatrixXd owned_matrix(const FeatureMatrix& X) { return Eigen::MatrixXd(X); }

// Runs on the fitting thread between long steps: takes the interpreter lock
// briefly and turns a pending signal (Ctrl-C) into its Python exception.
void check_python_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `work` with the interpreter lock released and the model locked:
// shared for reads, exclusive for changes. The interpreter lock is released
// before the model lock is taken, so a thread waiting for the model never
// blocks the thread that holds it.
template <class Model, class Work>
auto read_model(const Model& m, Work&& work) {
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(m.access);
    return work();
}

template <class Model, class Work>
auto change_model(Model& m, Work&& work) {
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(m.access);
    vorrel::InterruptScope interrupts(check_python_signals);
    return work();
}

// Raw scores of the first n_trees trees of a fitted model (all when negative).
template <class Model>
Eigen::VectorXd raw_scores(const Model& m, const Eigen::MatrixXd& X, int n_trees) {
    m.require_prediction_columns(X.cols());
    return m.predict_from_trees(X, n_trees);
}

constexpr const char* kPredictFromTreesDoc =
    "Raw scores of the first n_trees trees (all of them when n_trees is negative or larger than the "
    "ensemble), summed in training order exactly as predict sums them. Returns ndarray (n,).";

// Accessors and repr shared by both estimator classes.
template <class Model, class PyClass>
void add_common_accessors(PyClass& cls, const char* repr_prefix) {
    cls.def("is_fitted", [](const Model& m) { return read_model(m, [&] { return m.fitted; }); })
        .def("convergence_round", [](const Model& m) { return read_model(m, [&] { return m.convergence_round; }); })
        .def("last_noise_modulation",
             [](const Model& m) { return read_model(m, [&] { return m.last_noise_modulation; }); })
        .def("rho_trace", [](const Model& m) { return read_model(m, [&] { return m.rho_trace; }); }, kRhoTraceDoc)
        .def("yw_eff_trace", [](const Model& m) { return read_model(m, [&] { return m.yw_eff_trace; }); },
             kYwTraceDoc)
        .def("refit_trace",
             [](const Model& m) { return refit_trace_list(read_model(m, [&] { return m.refit_trace; })); },
             kRefitTraceDoc)
        .def("__repr__", [repr_prefix](const Model& m) {
            const bool fitted = read_model(m, [&] { return m.fitted; });
            return std::string(repr_prefix) + (fitted ? "True" : "False") + ">";
        });
}

// fit for both estimator classes: the arrays are copied while the
// interpreter lock is held, the training runs without it. `progress`, when
// given, is called (with the interpreter lock) as progress(round, n_rounds,
// train_loss, validation_loss, elapsed_seconds, stopped_early) about every
// tenth of the rounds and at the end.
template <class Model, class PyClass>
void add_fit(PyClass& cls, const char* doc) {
    cls.def(
        "fit",
        [](py::object self, const FeatureMatrix& X, const TargetVector& y, py::object progress) {
            Model& model = self.cast<Model&>();
            Eigen::MatrixXd X_owned(X);
            Eigen::VectorXd y_owned(y);
            // The callable is released here, with the interpreter lock held;
            // the model's copy only shares it.
            std::shared_ptr<py::object> callback;
            if (!progress.is_none()) callback = std::make_shared<py::object>(progress);
            change_model(model, [&] {
                struct Detach {
                    Model& m;
                    ~Detach() { m.progress = nullptr; }
                } detach{model};
                if (callback) {
                    model.progress = [callback](const quarvo::ProgressReport& r) {
                        py::gil_scoped_acquire gil;
                        (*callback)(r.round, r.n_rounds, r.train_loss, r.validation_loss, r.elapsed_seconds,
                                    r.stopped_early);
                    };
                }
                model.fit_owned(std::move(X_owned), std::move(y_owned));
            });
            return self;
        },
        py::arg("X"), py::arg("y"), py::arg("progress") = py::none(), doc);
}

// Predictions after each round, one tree added per step: the scores after
// the last step equal those of predict to the bit.
class StagedPredictions {
public:
    enum Kind { Raw, Proba, Label };
    StagedPredictions(py::object owner, const quarvo::QuarvoBase& model, Eigen::MatrixXd X, Kind kind)
        : owner_(std::move(owner)), model_(model), X_(std::move(X)), kind_(kind) {
        raw_ = read_model(model_, [&] {
            model_.require_prediction_columns(X_.cols());
            n_trees_ = static_cast<int>(model_.trees.size());
            return Eigen::VectorXd(Eigen::VectorXd::Constant(X_.rows(), model_.init_score));
        });
    }
    py::object next() {
        const bool advanced = read_model(model_, [&] {
            if (next_ >= n_trees_ || next_ >= static_cast<int>(model_.trees.size())) return false;
            vorrel::FlatForest one;
            const auto& wl = model_.trees[static_cast<std::size_t>(next_)];
            one.add_tree(wl.tree, wl.learning_rate);
            one.accumulate(X_, raw_, vorrel::resolve_thread_count(model_.config.n_threads));
            ++next_;
            return true;
        });
        if (!advanced) throw py::stop_iteration();
        if (kind_ == Raw) return py::cast(Eigen::VectorXd(raw_));
        if (kind_ == Proba) return py::cast(probabilities(raw_));
        return py::cast(labels(raw_));
    }

    static Eigen::MatrixXd probabilities(const Eigen::VectorXd& raw) {
        Eigen::MatrixXd proba(raw.size(), 2);
        for (Eigen::Index i = 0; i < raw.size(); ++i) {
            const double p = quarvo::sigmoid(raw[i]);
            proba(i, 1) = p;
            proba(i, 0) = 1.0 - p;
        }
        return proba;
    }
    static LabelVector labels(const Eigen::VectorXd& raw) {
        LabelVector out(raw.size());
        for (Eigen::Index i = 0; i < raw.size(); ++i) out[i] = quarvo::sigmoid(raw[i]) >= 0.5 ? 1 : 0;
        return out;
    }

private:
    py::object owner_;  // keeps the model alive
    const quarvo::QuarvoBase& model_;
    Eigen::MatrixXd X_;
    Kind kind_;
    Eigen::VectorXd raw_;
    int next_ = 0;
    int n_trees_ = 0;
};

template <class Model, class PyClass>
void add_staged(PyClass& cls, const char* name, StagedPredictions::Kind kind, const char* doc) {
    cls.def(
        name,
        [kind](py::object self, const FeatureMatrix& X) {
            const Model& model = self.cast<const Model&>();
            return StagedPredictions(self, model, owned_matrix(X), kind);
        },
        py::arg("X"), doc);
}

// Fitted diagnostics of the training run shared by both estimator classes.
template <class Model, class PyClass>
void add_fit_diagnostics(PyClass& cls) {
    cls.def("feature_importances",
            [](const Model& m) { return read_model(m, [&] { return m.feature_importances(); }); },
            "Mean over the trees of each tree's normalised split-gain importances, rescaled to sum 1 (all zeros "
            "when no split gained anything). Returns ndarray (n_features,).")
        .def("train_score", [](const Model& m) { return read_model(m, [&] { return m.train_score; }); },
             "With early stopping: the negative loss on the training rows before the first round and after each "
             "round built. Empty otherwise.")
        .def("validation_score", [](const Model& m) { return read_model(m, [&] { return m.validation_score; }); },
             "With early stopping: the negative loss on the held-out rows before the first round and after each "
             "round built. Empty otherwise.");
}

template <class Model, class PyClass>
void add_predict_from_trees(PyClass& cls) {
    cls.def(
        "predict_from_trees",
        [](const Model& m, const FeatureMatrix& X, int n_trees) {
            const Eigen::MatrixXd X_owned = owned_matrix(X);
            return read_model(m, [&] { return raw_scores(m, X_owned, n_trees); });
        },
        py::arg("X"), py::arg("n_trees") = -1, kPredictFromTreesDoc);
}
constexpr const char* kExportStateDoc =
    "Export the model's state as bytes: configuration, fitted flag, initial score, diagnostics and every "
    "tree with its learning rate, in a versioned little-endian format ending in an FNV-1a 64 checksum. "
    "The estimator classes themselves cannot be pickled; these bytes can be stored and handed to "
    "import_state to rebuild a model that predicts identically. Raises ValueError when the model holds "
    "non-finite thresholds, leaf values, learning rates or initial score.";
constexpr const char* kImportStateDoc =
    "Replace this estimator's configuration, fitted state and trees with bytes made by export_state of "
    "the same estimator class. The data is fully validated first (format version, checksum, sizes, tree "
    "structure, feature ids, finite values); on any problem ValueError is raised and the estimator is left "
    "unchanged. The training-time binning is not restored: the loaded model predicts, and a new fit "
    "retrains from scratch as every fit does.";

// Explicit state export and import shared by both estimator classes.
template <class Model, class PyClass>
void add_state_io(PyClass& cls) {
    cls.def(
           "export_state",
           [](const Model& m) {
               std::string bytes = read_model(m, [&] { return quarvo::export_state(m); });
               return py::bytes(bytes);
           },
           kExportStateDoc)
        .def(
            "import_state",
            [](Model& m, const py::bytes& data) {
                std::string bytes = static_cast<std::string>(data);
                change_model(m, [&] { quarvo::import_state(m, bytes); });
            },
            py::arg("data"), kImportStateDoc);
}

}  // namespace

PYBIND11_MODULE(_quarvo_cpp, m) {
    m.doc() = "Quarvo C++ backend — geometry-aware gradient boosting";

    m.def("variance_ordered_enable_timing", &vorrel::variance_ordered_enable_timing, py::arg("enable"),
          "Enable/disable per-call timing prints inside variance_ordered().");

    py::class_<QuarvoConfig>(m, "QuarvoConfig")
        .def(py::init<>())
        .def_readwrite("n_rounds", &QuarvoConfig::n_rounds)
        .def_readwrite("learning_rate", &QuarvoConfig::learning_rate)
        .def_readwrite("max_depth", &QuarvoConfig::max_depth)
        .def_readwrite("min_samples_leaf", &QuarvoConfig::min_samples_leaf)
        .def_readwrite("reduce_ratio", &QuarvoConfig::reduce_ratio)
        .def_readwrite("expand_ratio", &QuarvoConfig::expand_ratio)
        .def_readwrite("y_weight", &QuarvoConfig::y_weight)
        .def_readwrite("refit_interval", &QuarvoConfig::refit_interval)
        .def_readwrite("auto_noise", &QuarvoConfig::auto_noise)
        .def_readwrite("noise_guard", &QuarvoConfig::noise_guard)
        .def_readwrite("refit_noise_floor", &QuarvoConfig::refit_noise_floor)
        .def_readwrite("auto_expand", &QuarvoConfig::auto_expand)
        .def_readwrite("min_train_samples", &QuarvoConfig::min_train_samples)
        .def_readwrite("bandwidth", &QuarvoConfig::bandwidth)
        .def_readwrite("vorrel_min_samples_leaf", &QuarvoConfig::vorrel_min_samples_leaf)
        .def_readwrite("vorrel_n_partitions", &QuarvoConfig::vorrel_n_partitions)
        .def_readwrite("n_bins", &QuarvoConfig::n_bins)
        .def_readwrite("random_state", &QuarvoConfig::random_state)
        .def_readwrite("variance_weighted", &QuarvoConfig::variance_weighted)
        .def_readwrite("adaptive_y_weight", &QuarvoConfig::adaptive_y_weight)
        .def_readwrite("blend_cross_term", &QuarvoConfig::blend_cross_term)
        .def_readwrite("syn_partition_correct", &QuarvoConfig::syn_partition_correct)
        .def_readwrite("y_geom_coupling", &QuarvoConfig::y_geom_coupling)
        .def_readwrite("selective_target", &QuarvoConfig::selective_target)
        .def_readwrite("selective_k_pairs", &QuarvoConfig::selective_k_pairs)
        .def_readwrite("d_geom_threshold", &QuarvoConfig::d_geom_threshold)
        .def_readwrite("residual_correct_lambda", &QuarvoConfig::residual_correct_lambda)
        .def_readwrite("partitioner", &QuarvoConfig::partitioner)
        .def_readwrite("reduce_method", &QuarvoConfig::reduce_method)
        .def_readwrite("generation_strategy", &QuarvoConfig::generation_strategy)
        .def_readwrite("adaptive_reduce_ratio", &QuarvoConfig::adaptive_reduce_ratio)
        .def_readwrite("max_resample_n", &QuarvoConfig::max_resample_n)
        .def_readwrite("n_threads", &QuarvoConfig::n_threads)
        .def_readwrite("early_stopping", &QuarvoConfig::early_stopping)
        .def_readwrite("validation_fraction", &QuarvoConfig::validation_fraction)
        .def_readwrite("n_iter_no_change", &QuarvoConfig::n_iter_no_change)
        .def_readwrite("tol", &QuarvoConfig::tol)
        .def("__repr__", &config_repr);

    using quarvo::QuarvoClassifier;
    using quarvo::QuarvoRegressor;

    py::class_<QuarvoRegressor> reg(m, "CppQuarvoRegressor");
    reg.def(py::init<QuarvoConfig>(), py::arg("cfg") = QuarvoConfig());
    add_fit<QuarvoRegressor>(reg, "Fit the regressor. X: (n, d) float64, y: (n,) float64");
    reg.def(
        "predict",
        [](const QuarvoRegressor& model, const FeatureMatrix& X) {
            const Eigen::MatrixXd X_owned = owned_matrix(X);
            return read_model(model, [&] { return Eigen::VectorXd(model.predict_raw(X_owned)); });
        },
        py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
    add_common_accessors<QuarvoRegressor>(reg, "<CppQuarvoRegressor fitted=");
    add_state_io<QuarvoRegressor>(reg);
    add_predict_from_trees<QuarvoRegressor>(reg);
    add_fit_diagnostics<QuarvoRegressor>(reg);
    add_staged<QuarvoRegressor>(reg, "staged_predict", StagedPredictions::Raw,
                                "Iterator over the predictions after each round (one array per tree).");

    py::class_<QuarvoClassifier> clf(m, "CppQuarvoClassifier");
    clf.def(py::init<QuarvoConfig>(), py::arg("cfg") = QuarvoConfig());
    add_fit<QuarvoClassifier>(clf, "Fit the classifier. y must be float-encoded 0/1.");
    clf.def(
           "predict",
           [](const QuarvoClassifier& model, const FeatureMatrix& X) {
               const Eigen::MatrixXd X_owned = owned_matrix(X);
               return read_model(model, [&] { return StagedPredictions::labels(model.predict_raw(X_owned)); });
           },
           py::arg("X"), "Hard class labels (0 or 1). Returns ndarray (n,) int.")
        .def(
            "predict_proba",
            [](const QuarvoClassifier& model, const FeatureMatrix& X) {
                const Eigen::MatrixXd X_owned = owned_matrix(X);
                return read_model(model,
                                  [&] { return StagedPredictions::probabilities(model.predict_raw(X_owned)); });
            },
            py::arg("X"), "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
    add_common_accessors<QuarvoClassifier>(clf, "<CppQuarvoClassifier fitted=");
    clf.def(
        "decision_function",
        [](const QuarvoClassifier& model, const FeatureMatrix& X) {
            const Eigen::MatrixXd X_owned = owned_matrix(X);
            return read_model(model, [&] { return Eigen::VectorXd(model.predict_raw(X_owned)); });
        },
        py::arg("X"), "Raw scores (log-odds of class 1) that predict_proba maps through the logistic function. "
                      "Returns ndarray (n,).");
    add_state_io<QuarvoClassifier>(clf);
    add_predict_from_trees<QuarvoClassifier>(clf);
    add_fit_diagnostics<QuarvoClassifier>(clf);
    add_staged<QuarvoClassifier>(clf, "staged_predict", StagedPredictions::Label,
                                 "Iterator over the class labels after each round.");
    add_staged<QuarvoClassifier>(clf, "staged_predict_proba", StagedPredictions::Proba,
                                 "Iterator over the class probabilities after each round.");
    add_staged<QuarvoClassifier>(clf, "staged_decision_function", StagedPredictions::Raw,
                                 "Iterator over the raw scores after each round.");

    py::class_<StagedPredictions>(m, "_StagedPredictions")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &StagedPredictions::next);
}

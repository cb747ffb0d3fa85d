// The _quarvo_cpp extension module: configuration record, the two estimators
// and the timing switch of the variance-ordered selection.
#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "booster/explain.hpp"
#include "booster/model_arrays.hpp"
#include "booster/model_io.hpp"
#include "booster/quarvo_base.hpp"
#include "config/config_check.hpp"
#include "config/quarvo_config.hpp"
#include "distributed/data_shard.hpp"
#include "distributed/distributed_fit.hpp"
#include "losses/loss.hpp"
#include "concurrency/interrupt.hpp"
#include "concurrency/thread_count.hpp"
#include "trees/binner.hpp"
#include "trees/certified_split.hpp"
#include "trees/partition_tree.hpp"
#include "trees/predictor.hpp"
#include "reduction/variance_ordered.hpp"

namespace py = pybind11;
using quarvo::QuarvoConfig;

namespace quarvo_bindings {

// A training matrix from Python, read in place in any order and with any
// non-negative strides: `source` keeps the array (the caller's, or a
// converted copy when it was of another type, or reversed or unaligned)
// alive while view() maps it. (Taking it as a reference to a column-major
// matrix would copy a row-major array whole.)
struct TrainingMatrix {
    using Strided = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>>;
    // Owns a reference to the NumPy array whose buffer data points into. The two must change
    // together: replacing source alone would leave data pointing at memory that may already be
    // freed.
    py::array source;
    const double* data = nullptr;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    Eigen::Index row_step = 0;  // doubles from a row to the next
    Eigen::Index col_step = 0;  // doubles from a column to the next

    Strided view() const {
        // Eigen's Stride takes the outer step first. For a column-major map the outer step goes
        // from column to column and the inner one from row to row, hence col_step before row_step.
        // A C-ordered 1000 x 10 array has row_step 10 and col_step 1; the same array in Fortran
        // order has row_step 1 and col_step 1000. Swapping the two arguments would still compile
        // and would read the wrong cells.
        return Strided(data, rows, cols, Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>(col_step, row_step));
    }
};

}  // namespace quarvo_bindings

namespace pybind11::detail {

// Lets a bound function take a TrainingMatrix by value. pybind11 calls load once per argument and,
// on success, hands over value, the member that the macro below declares.
template <>
struct type_caster<quarvo_bindings::TrainingMatrix> {
    PYBIND11_TYPE_CASTER(quarvo_bindings::TrainingMatrix, const_name("numpy.ndarray[numpy.float64[m, n]]"));

    // Fills value from src and returns false when src cannot be read as a matrix of doubles, which
    // lets pybind11 try another overload or raise its TypeError. An array of doubles with usable
    // strides is referenced in place; anything else is first turned into a new array, which
    // value.source then keeps.
    bool load(handle src, bool convert) {
        using Doubles = array_t<double, array::forcecast>;
        // pybind11 resolves overloads first with convert false, then with convert true. In the
        // first pass only an array that already holds doubles is accepted, so a costly conversion
        // never wins over an exact match.
        if (!convert && !Doubles::check_(src)) return false;
        Doubles a = Doubles::ensure(src);
        if (!a) {
            // Returning false means "not this type", so no Python error may stay set: it would
            // surface later at an unrelated call.
            PyErr_Clear();
            return false;
        }
        if (a.ndim() != 1 && a.ndim() != 2) return false;
        const auto rows = static_cast<Eigen::Index>(a.shape(0));
        // A one-dimensional array of n values is read as n rows and one column. Its column step is
        // then set to one double, a placeholder that no access multiplies by more than column 0.
        const auto cols = static_cast<Eigen::Index>(a.ndim() == 2 ? a.shape(1) : 1);
        const auto step = static_cast<py::ssize_t>(sizeof(double));
        const py::ssize_t row_bytes = a.strides(0);
        const py::ssize_t col_bytes = a.ndim() == 2 ? a.strides(1) : step;
        // Eigen counts steps in whole doubles, so NumPy's byte strides must be multiples of 8, and
        // this map is used with non-negative steps only. X[::-1] on a C-ordered matrix of 10
        // columns has a row stride of -80 bytes, and a field of 12-byte records has a stride of
        // 12: both leave the in-place path here.
        if (row_bytes < 0 || col_bytes < 0 || row_bytes % step != 0 || col_bytes % step != 0) {
            // Reversed or unaligned views: a packed copy first.
            a = array_t<double, array::c_style | array::forcecast>::ensure(src);
            if (!a) {
                PyErr_Clear();
                return false;
            }
            // The second pass can forbid conversion because a already is an array of doubles. The
            // strides are read again from the packed array, as those of src no longer describe the
            // data.
            return load(a, false);
        }
        // The reference is taken before the raw pointer is stored, so the buffer outlives the
        // local a, whether it is the caller's own or a converted copy.
        value.source = a;
        value.data = a.data();
        value.rows = rows;
        value.cols = cols;
        // Bytes become doubles: 80 bytes between the rows of a C-ordered matrix with 10 columns
        // give a step of 10.
        value.row_step = row_bytes / step;
        value.col_step = col_bytes / step;
        return true;
    }
};

}  // namespace pybind11::detail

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
    // The keys below are the ones listed in kRefitTraceDoc and have to be kept in step with it.
    // Five of the timings come from the record's stages, while rebuild_seconds is a field of the
    // record itself.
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
    // %f prints six decimals, so a rate of 0.1 reads lr=0.100000 and a rate under 0.0000005 reads
    // as zero. snprintf stops at the buffer's end, so an extremely large value is cut short rather
    // than written past it.
    std::snprintf(lr, sizeof lr, "%f", c.learning_rate);
    return "<QuarvoConfig n_rounds=" + std::to_string(c.n_rounds) + " lr=" + lr +
           " max_depth=" + std::to_string(c.max_depth) + ">";
}

// The Python name of a field's type.
template <class T>
const char* python_type_name() {
    // The comparison is on exact types, and whatever matches none of the four is reported as
    // "list". A field of another scalar type, such as float or std::int64_t, would therefore be
    // described as a list until it gets a line of its own here.
    if constexpr (std::is_same_v<T, bool>) return "bool";
    if constexpr (std::is_same_v<T, int>) return "int";
    if constexpr (std::is_same_v<T, double>) return "float";
    if constexpr (std::is_same_v<T, std::string>) return "str";
    return "list";
}

// One read-write attribute per field of the field table, registered by rank.
void add_config_fields(py::class_<QuarvoConfig>& cls) {
    using Registrar = void (*)(py::class_<QuarvoConfig>&);
    // The field table is expanded once with QUARVO_BIND_FIELD, giving one pair of rank and
    // function per field. The lambdas capture nothing, so they convert to plain function pointers,
    // and the macro uses name both as the attribute's text and as the member pointer. A field
    // added to the table is bound without any change here.
    std::vector<std::pair<int, Registrar>> fields = {
#define QUARVO_BIND_FIELD(type, name, default_value, since, rank, check, doc) \
    {rank, [](py::class_<QuarvoConfig>& c) { c.def_readwrite(#name, &QuarvoConfig::name, doc); }},
        QUARVO_CONFIG_FIELDS(QUARVO_BIND_FIELD)
#undef QUARVO_BIND_FIELD
    };
    // The sort is stable so that fields sharing a rank keep their order in the table. Ranks 2, 1,
    // 2 for fields a, b, c register as b, a, c.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& field : fields) field.second(cls);
}

// Describes the same table in declaration order, not by rank as add_config_fields registers it.
// The default is read from a default-constructed QuarvoConfig rather than from the macro's
// default_value, so Python is told the value a new configuration really holds.
py::list config_field_table() {
    const QuarvoConfig defaults;
    py::list out;
#define QUARVO_DESCRIBE_FIELD(type, name, default_value, since, rank, check, doc) \
    out.append(py::make_tuple(#name, python_type_name<type>(), defaults.name, doc));
    QUARVO_CONFIG_FIELDS(QUARVO_DESCRIBE_FIELD)
#undef QUARVO_DESCRIBE_FIELD
    return out;
}

// Copies the argument into memory that belongs to the call. The callers release the interpreter
// lock afterwards, and from then on another Python thread could write to the caller's array in the
// middle of a prediction. The copy has to be made while that lock is still held.
Eigen::MatrixXd owned_matrix(const FeatureMatrix& X) { return Eigen::MatrixXd(X); }

// Runs on the fitting thread between long steps: takes the interpreter lock
// briefly and turns a pending signal (Ctrl-C) into its Python exception.
void check_python_signals() {
    // The lock is held to the end of the function, because error_already_set takes over the
    // pending Python error when it is constructed. Python runs signal handlers in its main thread
    // only: in a fit started from another thread PyErr_CheckSignals returns 0 and the fit goes on.
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `work` with the interpreter lock released and the model locked:
// shared for reads, exclusive for changes. The interpreter lock is released
// before the model lock is taken, so a thread waiting for the model never
// blocks the thread that holds it.
template <class Model, class Work>
auto read_model(const Model& m, Work&& work) {
    // Declaration order matters at the end too. Locals are destroyed in reverse, so the model lock
    // is dropped before the interpreter lock is taken back, and no thread waits for the
    // interpreter while still holding the model. work runs without the interpreter lock and must
    // not touch Python objects unless it acquires that lock itself.
    py::gil_scoped_release release;
    std::shared_lock<std::shared_mutex> lock(m.access);
    // The plain auto return type drops references, here and in the callers' lambdas, so returning
    // a member such as m.rho_trace copies it while the shared lock is held. With decltype(auto) or
    // a reference the caller would read the member after the lock is gone.
    return work();
}

// The writing counterpart of read_model, with the same order of locks. std::shared_mutex is not
// recursive, so work must not enter read_model or change_model for the same model again on this
// thread.
template <class Model, class Work>
auto change_model(Model& m, Work&& work) {
    py::gil_scoped_release release;
    std::unique_lock<std::shared_mutex> lock(m.access);
    // Long steps inside work can now call check_python_signals, which takes the interpreter lock
    // while the model lock is held. This cannot deadlock with threads queued for the model, since
    // they gave up the interpreter lock before queueing. Being declared last, the scope ends
    // before either lock is released.
    vorrel::InterruptScope interrupts(check_python_signals);
    return work();
}

// Raw scores of the first n_trees trees of a fitted model (all when negative).
template <class Model>
Eigen::MatrixXd raw_scores(const Model& m, const Eigen::MatrixXd& X, int n_trees) {
    // Takes no lock itself, so callers wrap it in read_model. The column check comes first, before
    // any tree reads a column of X.
    m.require_prediction_columns(X.cols());
    return m.predict_scores(X, n_trees);
}

constexpr const char* kPredictFromTreesDoc =
    "Raw scores of the first n_trees trees (all of them when n_trees is negative or larger than the "
    "ensemble), summed in training order exactly as predict sums them. Returns ndarray (n,). A classifier "
    "with K >= 3 classes counts rounds of K trees and returns ndarray (n, K).";

// Accessors and repr shared by both estimator classes.
template <class Model, class PyClass>
void add_common_accessors(PyClass& cls, const char* repr_prefix) {
    // Each accessor copies its value under the shared lock, and the conversion to a Python object
    // happens after read_model has returned and the interpreter lock is back. refit_trace makes
    // this explicit: the records are copied first and refit_trace_list builds its dicts from the
    // copy.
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

// fit for both estimator classes: y is copied while the interpreter lock is
// held, the training runs without it and reads X in place (the caller's
// array, kept alive by the call, is copied only for the rows a fit needs as
// a matrix of its own: see QuarvoBase::fit_view; a warm start copies it
// first). `progress`, when
// given, is called (with the interpreter lock) as progress(round, n_rounds,
// train_loss, validation_loss, elapsed_seconds, stopped_early) about every
// tenth of the rounds and at the end.
template <class Model, class PyClass>
void add_fit(PyClass& cls, const char* doc) {
    // self is taken as a Python object rather than a Model&, so that the very object the caller
    // holds can be returned and calls can be chained. All checks and conversions of Python values
    // come first; change_model is entered once only C++ values and the shared callback are needed.
    cls.def(
        "fit",
        [](py::object self, quarvo_bindings::TrainingMatrix X, const TargetVector& y, py::object progress,
           int n_classes, std::optional<Eigen::VectorXd> sample_weight, py::object warm_start_from,
           bool keep_training_scores) {
            Model& model = self.cast<Model&>();
            const Model* previous = warm_start_from.is_none() ? nullptr : &warm_start_from.cast<const Model&>();
            // Another model's ensemble is copied under its own lock first, so
            // that no call holds two models' locks at once.
            std::unique_ptr<Model> snapshot;
            // There are three cases: no warm start, a warm start from another model, and one from
            // this model itself. Only the second needs a snapshot. Without it, a.fit with b as its
            // source and b.fit with a as its source, run in two threads, could each hold its own
            // lock and wait for the other's forever. After the copy, previous points at the
            // snapshot, which lives until the call ends.
            if (previous != nullptr && previous != &model) {
                snapshot = std::make_unique<Model>(quarvo::QuarvoConfig());
                read_model(*previous, [&] { snapshot->fit_continued_source(*previous); });
                previous = snapshot.get();
            }
            if constexpr (std::is_same_v<Model, quarvo::QuarvoClassifier>) {
                // Checked before change_model, so a refused n_classes leaves the model as it was.
                // The regressor accepts only the default 0.
                if (n_classes < 0) throw std::invalid_argument("n_classes must be >= 0");
            } else if (n_classes != 0) {
                throw std::invalid_argument("n_classes applies to the classifier only");
            }
            // Stays empty without a warm start, where the fit maps the caller's array.
            // fit_continued takes a matrix it can own, so the copy for it is made here, while the
            // interpreter lock still keeps other Python threads from changing the array.
            Eigen::MatrixXd X_owned;
            if (previous != nullptr) X_owned = X.view();
            Eigen::VectorXd y_owned(y);
            // The callable is released here, with the interpreter lock held;
            // the model's copy only shares it.
            std::shared_ptr<py::object> callback;
            // Copying a py::object changes a Python reference count, which needs the interpreter
            // lock; copying a shared_ptr does not. The closure stored in the model can thus be
            // copied and destroyed during training, while this local holds the last share until
            // after change_model has returned.
            if (!progress.is_none()) callback = std::make_shared<py::object>(progress);
            change_model(model, [&] {
                // Undoes the two per-call settings however the fit ends, by return or by
                // exception. It lives inside the work, so it runs while the exclusive lock is
                // still held, and it drops the model's share of the callable before the local
                // callback goes. Without it a later fit could call a progress function given to
                // this one.
                struct Detach {
                    Model& m;
                    ~Detach() {
                        m.progress = nullptr;
                        m.keep_training_scores = false;
                    }
                } detach{model};
                model.keep_training_scores = keep_training_scores;
                if (callback) {
                    // The fit runs without the interpreter lock, so each report takes it for the
                    // length of the call. If the Python callable raises, pybind11 throws
                    // error_already_set at this point in the training.
                    model.progress = [callback](const quarvo::ProgressReport& r) {
                        py::gil_scoped_acquire gil;
                        (*callback)(r.round, r.n_rounds, r.train_loss, r.validation_loss, r.elapsed_seconds,
                                    r.stopped_early);
                    };
                }
                // Assigned on each classifier fit, also when it is 0, so a class count given to an
                // earlier fit does not carry over. Detach leaves it in place.
                if constexpr (std::is_same_v<Model, quarvo::QuarvoClassifier>) model.min_classes = n_classes;
                // Points into the optional parameter, which outlives the training; null when no
                // weights were given.
                const Eigen::VectorXd* w = sample_weight ? &*sample_weight : nullptr;
                if (previous == nullptr) {
                    model.fit_view(X.view(), std::move(y_owned), w);
                } else {
                    // previous is either the snapshot or the model being fitted, so fit_continued
                    // must cope with a source that is its own target. No second lock is taken for
                    // it: the snapshot is private to this call, and the model itself is already
                    // locked.
                    model.fit_continued(*previous, std::move(X_owned), std::move(y_owned), w);
                }
            });
            return self;
        },
        py::arg("X"), py::arg("y"), py::arg("progress") = py::none(), py::arg("n_classes") = 0,
        py::arg("sample_weight") = py::none(), py::arg("warm_start_from") = py::none(),
        py::arg("keep_training_scores") = false, doc);
}

// Predictions after each round, one tree added per step: the scores after
// the last step equal those of predict to the bit.
class StagedPredictions {
public:
    // Raw scores, the regressor's predictions (raw scores through the
    // loss's inverse link), class probabilities or class labels.
    enum Kind { Raw, Prediction, Proba, Label };
    // The first step yields the scores after round start + 1: the rounds
    // before it are added at once (each row's additions in round order, the
    // same bits as stepping through them), or, given `start_scores`, not at
    // all: they are the rows' raw scores after those rounds (n x K), as an
    // iteration over the same first rounds left them (raw_scores()).
    StagedPredictions(py::object owner, const quarvo::QuarvoBase& model, Eigen::MatrixXd X, Kind kind, int start,
                      const std::optional<Eigen::MatrixXd>& start_scores = std::nullopt)
        : owner_(std::move(owner)), model_(model), X_(std::move(X)), kind_(kind) {
        // The generation, the round count, the initial scores and the trees are read under one
        // shared lock, so they all belong to the same ensemble. Splitting this into several reads
        // would let a refit slip in between.
        read_model(model_, [&] {
            model_.require_prediction_columns(X_.cols());
            n_outputs_ = std::max(model_.n_outputs, 1);
            // The iterator keeps a loss object of its own, so that next() can turn scores into
            // predictions after the model lock has been released.
            loss_ = model_.make_model_loss();
            n_rounds_ = model_.n_rounds_built();
            generation_ = model_.generation;
            // start may equal the number of rounds. With 100 rounds and start = 100 the first step
            // already ends the iteration, while raw_scores() still gives the complete sum.
            if (start < 0 || start > n_rounds_) {
                throw std::invalid_argument("start must be between 0 and the " + std::to_string(n_rounds_) +
                                            " rounds built, got " + std::to_string(start));
            }
            // Only the shape can be checked here. The values are taken as they are, so scores from
            // other rows, another model or another start would shift each later step without an
            // error. The return below leaves the lambda, which skips both the initial scores and
            // the catching up.
            if (start_scores) {
                if (start_scores->rows() != X_.rows() || start_scores->cols() != n_outputs_) {
                    throw std::invalid_argument("start_scores must have one row per row of X and " +
                                                std::to_string(n_outputs_) + " column(s), got " +
                                                std::to_string(start_scores->rows()) + " x " +
                                                std::to_string(start_scores->cols()));
                }
                raw_ = *start_scores;
                next_ = start;
                return;
            }
            raw_.resize(X_.rows(), n_outputs_);
            // A model with one output keeps its starting score in init_score, one with several
            // keeps one per output in init_scores. Starting from anything else would break the
            // equality with predict.
            if (n_outputs_ == 1) {
                raw_.col(0).setConstant(model_.init_score);
            } else {
                for (int k = 0; k < n_outputs_; ++k) raw_.col(k).setConstant(model_.init_scores[static_cast<std::size_t>(k)]);
            }
            const int threads = vorrel::resolve_thread_count(model_.config.n_threads);
            for (int k = 0; k < n_outputs_ && start > 0; ++k) {
                std::vector<vorrel::ScaledTree> first;
                for (int r = 0; r < start; ++r) {
                    // Trees are stored round by round with one tree per output, so output k of
                    // round r sits at r * K + k. With K = 3 and start = 2, output 1 collects trees
                    // 1 and 4. The casts come before the product so that it is computed in
                    // std::size_t and not in int.
                    const auto& wl = model_.trees[static_cast<std::size_t>(r) * static_cast<std::size_t>(n_outputs_) +
                                                  static_cast<std::size_t>(k)];
                    // The list holds pointers into the model's trees. They stay valid because the
                    // accumulation below happens inside the same read_model call.
                    first.push_back({&wl.tree, wl.learning_rate});
                }
                vorrel::accumulate_trees(first, X_, raw_.col(k), threads);
            }
            next_ = start;
        });
    }
    // Adds the next round to the raw scores: false when none is left.
    bool advance() {
        // The lock is taken per step and not held between steps, so other calls, a refit included,
        // can run while Python works with the last result. That is why each step compares the
        // generation again before it indexes any tree.
        return read_model(model_, [&] {
            // A refit or an imported state replaced the trees this iterator
            // counts rounds of: its positions mean nothing in the new ensemble.
            if (model_.generation != generation_) {
                throw std::runtime_error(
                    "The model was refitted or given another state while its staged predictions were being "
                    "iterated; start a new iteration over the current model.");
            }
            if (next_ >= n_rounds_ || next_ >= model_.n_rounds_built()) return false;
            const int threads = vorrel::resolve_thread_count(model_.config.n_threads);
            // Adds one tree to each output's column. When next_ is 4 and K is 3, these are trees
            // 12, 13 and 14. next_ moves on only after all columns are done, so it counts the
            // complete rounds contained in raw_.
            for (int k = 0; k < n_outputs_; ++k) {
                const auto& wl = model_.trees[static_cast<std::size_t>(next_) * static_cast<std::size_t>(n_outputs_) +
                                              static_cast<std::size_t>(k)];
                vorrel::accumulate_trees({{&wl.tree, wl.learning_rate}}, X_, raw_.col(k), threads);
            }
            ++next_;
            return true;
        });
    }
    py::object next() {
        if (!advance()) throw py::stop_iteration();
        // Converts after the model lock is gone, using just the iterator's own raw_ and loss_.
        // scores_as allocates a new array each time, so arrays yielded earlier do not change when
        // the next round is added.
        return scores_as(raw_, kind_, *loss_);
    }

    // Every remaining step at once: an array (steps, n) or (steps, n, c)
    // holding what next() would yield step after step, to the bit.
    py::object remaining() {
        const Eigen::Index n = X_.rows();
        const Eigen::Index width = width_of(kind_, n_outputs_);
        // (A refit while stepping throws in advance(): the count holds.)
        const int steps = read_model(model_, [&] { return std::max(0, std::min(n_rounds_, model_.n_rounds_built()) - next_); });
        // A width of one drops the last axis. With 10 rounds built, 4 already yielded and 100
        // rows, probabilities of three classes give (6, 100, 3) and labels give (6, 100). When
        // nothing is left, the first axis is 0.
        std::vector<py::ssize_t> shape{steps, static_cast<py::ssize_t>(n)};
        if (width > 1) shape.push_back(static_cast<py::ssize_t>(width));
        Eigen::MatrixXd linked;  // one buffer for every step's linked scores
        const auto fill = [&](auto* data) {
            // Each pass advances one round and writes one block of n * width values. The array is
            // in C order, so a row's values lie side by side: row step width, column step 1. For n
            // = 100 and width 3, step 2, row 5, class 1 lands at 2 * 300 + 5 * 3 + 1 = 616. The
            // cast of s makes the offset a 64-bit product. Afterwards the iterator stands at its
            // end, just as if it had been stepped there.
            for (int s = 0; s < steps && advance(); ++s) {
                write_scores(raw_, kind_, *loss_, data + static_cast<Eigen::Index>(s) * n * width, width, 1, linked);
            }
        };
        if (kind_ == Label) {
            py::array_t<std::int32_t> out(shape);
            fill(out.mutable_data());
            return std::move(out);
        }
        py::array_t<double> out(shape);
        fill(out.mutable_data());
        return std::move(out);
    }

    // The rows' raw scores after the rounds yielded so far (n x K).
    const Eigen::MatrixXd& raw_scores() const { return raw_; }

    // Values per row of what `kind` yields from K raw scores: one (a
    // prediction, a label, one output's raw score), two (one output's class
    // probabilities) or K.
    static Eigen::Index width_of(Kind kind, Eigen::Index K) {
        // Has to agree with the branches of write_scores: callers size their arrays by this value,
        // and write_scores does not check the room behind out.
        if (kind == Prediction || kind == Label) return 1;
        if (kind == Proba && K == 1) return 2;
        return K;
    }

    // What `kind` asks for, from the n x K raw scores of a model with
    // `loss`, into `out` (n x width_of values, value (i, k) at
    // i * row_step + k * column_step; labels as int32): one column (log-odds
    // of class 1 for two classes) or one per class. `linked`: room for the
    // scores through the inverse link.
    template <class T>
    static void write_scores(const Eigen::MatrixXd& raw, Kind kind, const quarvo::Loss& loss, T* out,
                             Eigen::Index row_step, Eigen::Index column_step, Eigen::MatrixXd& linked) {
        const Eigen::Index n = raw.rows();
        const Eigen::Index K = raw.cols();
        // The two steps let one routine serve both layouts: scores_as passes (1, n) for
        // column-major output, remaining passes (width, 1) for C order.
        const auto at = [&](Eigen::Index i, Eigen::Index k) -> T& { return out[i * row_step + k * column_step]; };
        if (kind == Raw) {
            for (Eigen::Index i = 0; i < n; ++i) {
                for (Eigen::Index k = 0; k < K; ++k) at(i, k) = static_cast<T>(raw(i, k));
            }
            return;
        }
        // The largest raw score also has the largest softmax probability, so the class can be
        // picked without computing the link. Equal scores go to the lowest class index.
        if (kind == Label && K > 1) {
            for (Eigen::Index i = 0; i < n; ++i) {
                Eigen::Index best = 0;
                raw.row(i).maxCoeff(&best);  // the first of equal scores
                at(i, 0) = static_cast<T>(best);
            }
            return;
        }
        // inverse_link works in place, and raw is the running sum that later rounds still add to,
        // so it is applied to a copy. Assigning to linked reuses its storage when the size is
        // unchanged, which spares remaining() an allocation per step.
        linked = raw;
        loss.inverse_link(linked);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (kind == Prediction) {
                at(i, 0) = static_cast<T>(linked(i, 0));
            } else if (kind == Label) {
                // With a single output the label comes from the probability, and a tie goes to
                // class 1: a raw score of 0 maps to 0.5 through the logistic function and is
                // labelled 1. With several classes a tie goes to the lower index instead.
                at(i, 0) = static_cast<T>(linked(i, 0) >= 0.5 ? 1 : 0);
            } else if (K == 1) {
                // Class 0 gets the complement rather than a link of its own, so a probability of
                // 0.8 for class 1 yields the row 0.2, 0.8.
                at(i, 0) = static_cast<T>(1.0 - linked(i, 0));
                at(i, 1) = static_cast<T>(linked(i, 0));
            } else {
                for (Eigen::Index k = 0; k < K; ++k) at(i, k) = static_cast<T>(linked(i, k));
            }
        }
    }

    // What `kind` asks for, from the n x K raw scores of a model with `loss`:
    // an array (n,) of one value per row, or (n, c) of several, column-major.
    static py::object scores_as(const Eigen::MatrixXd& raw, Kind kind, const quarvo::Loss& loss) {
        // Allocates NumPy arrays, so it has to be called with the interpreter lock held and
        // therefore outside read_model.
        const Eigen::Index n = raw.rows();
        const Eigen::Index width = width_of(kind, raw.cols());
        std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
        if (width > 1) shape.push_back(static_cast<py::ssize_t>(width));
        Eigen::MatrixXd linked;
        if (kind == Label) {
            py::array_t<std::int32_t> out(shape);
            // Labels have width 1, so the column step n is never multiplied by more than 0 and the
            // default array order is good enough.
            write_scores(raw, kind, loss, out.mutable_data(), 1, n, linked);
            return std::move(out);
        }
        py::array_t<double, py::array::f_style> out(shape);
        // In the column-major array, value (i, k) is at i + k * n: with 100 rows, row 5 of class 1
        // is at 105.
        write_scores(raw, kind, loss, out.mutable_data(), 1, n, linked);
        return std::move(out);
    }

private:
    // Declared first and therefore destroyed last, so the reference model_ stays valid for as long
    // as the other members exist, even when the caller has dropped the estimator.
    py::object owner_;  // keeps the model alive
    const quarvo::QuarvoBase& model_;
    Eigen::MatrixXd X_;
    Kind kind_;
    // Holds the initial scores plus the trees of rounds 0 to next_ - 1, one column per output.
    // Conversions read it and never write to it; only advance() adds to it after construction.
    Eigen::MatrixXd raw_;
    int next_ = 0;
    // Rounds built when the iteration started, the end that the steps count towards.
    int n_rounds_ = 0;
    int n_outputs_ = 1;
    std::uint64_t generation_ = 0;  // the model's generation when iteration started
    std::unique_ptr<quarvo::Loss> loss_;
};

template <class Model, class PyClass>
void add_staged(PyClass& cls, const char* name, StagedPredictions::Kind kind, const char* doc) {
    cls.def(
        name,
        [kind](py::object self, const FeatureMatrix& X, int start, std::optional<Eigen::MatrixXd> start_scores) {
            // The model is passed twice: self as the owner that keeps it alive, and the reference
            // the iterator works through. X is copied once here, so changes the caller makes to
            // the array between steps do not reach later rounds.
            const Model& model = self.cast<const Model&>();
            return StagedPredictions(self, model, owned_matrix(X), kind, start, start_scores);
        },
        py::arg("X"), py::arg("start") = 0, py::arg("start_scores") = py::none(),
        (std::string(doc) +
         " With start, from round start + 1 on; start_scores, the raw scores (n, K) of X's rows after those "
         "rounds (the raw_scores() of an iteration over the same first rounds), spares adding them again.")
            .c_str());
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
            const Eigen::MatrixXd raw = read_model(m, [&] { return raw_scores(m, X_owned, n_trees); });
            // The loss only fills the parameter: for Raw, write_scores returns before it uses the
            // loss. The result has shape (n,) for one output and (n, K) for several.
            return StagedPredictions::scores_as(raw, StagedPredictions::Raw, *m.make_model_loss());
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

// The fitted state as a dict of plain values and per-tree dicts of lists,
// and back (see booster/model_arrays.hpp).
py::dict arrays_as_dict(const quarvo::EnsembleArrays& a) {
    // The keys written here are the ones arrays_from_dict reads back by name, so a field added,
    // renamed or dropped must be changed in both functions.
    py::dict d;
    d["fitted"] = a.fitted;
    d["n_outputs"] = a.n_outputs;
    d["init_scores"] = a.init_scores;
    d["n_features"] = a.n_features;
    d["last_noise_modulation"] = a.last_noise_modulation;
    d["convergence_round"] = a.convergence_round;
    d["rho_trace"] = a.rho_trace;
    d["yw_eff_trace"] = a.yw_eff_trace;
    d["train_score"] = a.train_score;
    d["validation_score"] = a.validation_score;
    py::list trees;
    for (const quarvo::TreeArrays& t : a.trees) {
        py::dict tree;
        tree["learning_rate"] = t.learning_rate;
        tree["feature"] = t.feature;
        tree["threshold"] = t.threshold;
        tree["left"] = t.left;
        tree["right"] = t.right;
        tree["missing_left"] = t.missing_left;
        tree["is_leaf"] = t.is_leaf;
        tree["is_binary_split"] = t.is_binary_split;
        tree["value"] = t.value;
        tree["leaf_id"] = t.leaf_id;
        tree["cover"] = t.cover;
        tree["gain"] = t.gain;
        tree["importances"] = t.importances;
        // The two category keys appear only for trees that have categorical splits.
        // arrays_from_dict relies on this: it skips the sets when both keys are absent and demands
        // both as soon as one is present.
        if (!t.category_sets.empty()) {
            // Each set as its word count and the codes it sends left (exact
            // in any text format, unlike 64-bit words).
            tree["category_set"] = t.category_set;
            py::list sets;
            for (const std::vector<std::uint64_t>& set : t.category_sets) {
                py::dict entry;
                // The number of words is stored separately because the codes do not determine it.
                // A set of two words that sends only code 5 left would otherwise come back with a
                // single word.
                entry["words"] = set.size();
                entry["left"] = vorrel::category_codes(set);
                sets.append(entry);
            }
            tree["category_sets"] = sets;
        }
        trees.append(std::move(tree));
    }
    d["trees"] = std::move(trees);
    return d;
}

// Reads one required entry and turns both a missing key and a failed conversion into
// std::invalid_argument, which pybind11 raises as ValueError, with the key in the message. The
// conversion is pybind11's usual one, so an integer is accepted where a double is expected.
template <class T>
T dict_value(const py::dict& d, const char* key) {
    if (!d.contains(key)) throw std::invalid_argument(std::string("Invalid model arrays: missing '") + key + "'");
    try {
        return d[key].cast<T>();
    } catch (const py::cast_error&) {
        throw std::invalid_argument(std::string("Invalid model arrays: '") + key + "' has the wrong type");
    }
}

// Turns the dict into plain C++ values and checks presence, types and the category sets. It works
// on Python objects throughout, so it needs the interpreter lock and runs before the model is
// locked; whether the arrays form proper trees is left to load_ensemble_arrays.
quarvo::EnsembleArrays arrays_from_dict(const py::dict& d) {
    quarvo::EnsembleArrays a;
    a.fitted = dict_value<bool>(d, "fitted");
    a.n_outputs = dict_value<int>(d, "n_outputs");
    a.init_scores = dict_value<std::vector<double>>(d, "init_scores");
    a.n_features = dict_value<int>(d, "n_features");
    a.last_noise_modulation = dict_value<double>(d, "last_noise_modulation");
    a.convergence_round = dict_value<int>(d, "convergence_round");
    a.rho_trace = dict_value<std::vector<double>>(d, "rho_trace");
    a.yw_eff_trace = dict_value<std::vector<double>>(d, "yw_eff_trace");
    a.train_score = dict_value<std::vector<double>>(d, "train_score");
    a.validation_score = dict_value<std::vector<double>>(d, "validation_score");
    for (const py::handle item : dict_value<py::list>(d, "trees")) {
        // reinterpret_borrow does not look at the object's type, so the check has to come before
        // it.
        if (!py::isinstance<py::dict>(item)) throw std::invalid_argument("Invalid model arrays: a tree is not a dict");
        const py::dict tree = py::reinterpret_borrow<py::dict>(item);
        quarvo::TreeArrays t;
        t.learning_rate = dict_value<double>(tree, "learning_rate");
        t.feature = dict_value<std::vector<int>>(tree, "feature");
        t.threshold = dict_value<std::vector<double>>(tree, "threshold");
        t.left = dict_value<std::vector<int>>(tree, "left");
        t.right = dict_value<std::vector<int>>(tree, "right");
        t.missing_left = dict_value<std::vector<bool>>(tree, "missing_left");
        t.is_leaf = dict_value<std::vector<bool>>(tree, "is_leaf");
        t.is_binary_split = dict_value<std::vector<bool>>(tree, "is_binary_split");
        t.value = dict_value<std::vector<double>>(tree, "value");
        t.leaf_id = dict_value<std::vector<int>>(tree, "leaf_id");
        t.cover = dict_value<std::vector<int>>(tree, "cover");
        t.gain = dict_value<std::vector<double>>(tree, "gain");
        t.importances = dict_value<std::vector<double>>(tree, "importances");
        // Testing for either key makes a tree with just one of them fail in dict_value with a
        // message naming the other, instead of losing its sets silently.
        if (tree.contains("category_set") || tree.contains("category_sets")) {
            t.category_set = dict_value<std::vector<int>>(tree, "category_set");
            for (const py::handle entry : dict_value<py::list>(tree, "category_sets")) {
                if (!py::isinstance<py::dict>(entry)) {
                    throw std::invalid_argument("Invalid model arrays: a category set is not a dict");
                }
                const py::dict set = py::reinterpret_borrow<py::dict>(entry);
                const long long words = dict_value<long long>(set, "words");
                // Tested before the vector is allocated: a negative count would become an enormous
                // size once cast to std::size_t, and a very large one would request that much
                // memory.
                if (words < 1 || words > static_cast<long long>(vorrel::kMaxCategoryWords)) {
                    throw std::invalid_argument("Invalid model arrays: a category set has " + std::to_string(words) +
                                                " words");
                }
                std::vector<std::uint64_t> bits(static_cast<std::size_t>(words), 0);
                for (const long long c : dict_value<std::vector<long long>>(set, "left")) {
                    // Each word covers 64 codes, so two words hold codes 0 to 127. A code outside
                    // that range would index past the end of bits.
                    if (c < 0 || c >= words * 64) {
                        throw std::invalid_argument("Invalid model arrays: a category set holds code " +
                                                    std::to_string(c) + " beyond its words");
                    }
                    // The upper part of the code selects the word and the low six bits the
                    // position in it: code 70 sets bit 6 of word 1. The shifted one has to be 64
                    // bits wide, since shifting an int by 32 or more is undefined. A code listed
                    // twice sets the same bit again and changes nothing.
                    bits[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
                }
                t.category_sets.push_back(std::move(bits));
            }
        }
        a.trees.push_back(std::move(t));
    }
    return a;
}

// Explicit state export and import shared by both estimator classes.
template <class Model, class PyClass>
void add_state_io(PyClass& cls) {
    cls.def_property_readonly(
        "config", [](const Model& m) { return read_model(m, [&] { return m.config; }); },
        "A copy of the model's configuration (of the last fit or imported state).");
    cls.def(
        "ensemble_arrays",
        [](const Model& m) { return arrays_as_dict(read_model(m, [&] { return quarvo::ensemble_arrays(m); })); },
        "The fitted state (configuration aside) as a dict: fitted, n_outputs, init_scores (one per output), "
        "n_features, the diagnostics, and trees, a list of dicts of per-node lists (feature, threshold, left, "
        "right, missing_left, is_leaf, is_binary_split, value, leaf_id, cover, gain) with the tree's "
        "learning_rate and importances; a tree with categorical splits adds category_set (per node, -1 or the "
        "index of its set) and category_sets (per set, a dict of words and left, the codes it sends left).");
    cls.def(
        "load_ensemble_arrays",
        [](Model& m, const py::dict& arrays) {
            // The dict is converted completely before change_model releases the interpreter lock.
            // A malformed dict therefore raises before the model is locked or touched.
            const quarvo::EnsembleArrays a = arrays_from_dict(arrays);
            change_model(m, [&] { quarvo::load_ensemble_arrays(m, a); });
        },
        py::arg("arrays"),
        "Replace the fitted state with a dict made by ensemble_arrays (the configuration stays). The arrays "
        "are validated as import_state validates; ValueError leaves the model unchanged.");

    cls.def(
           "export_state",
           [](const Model& m) {
               // The state is serialised under the shared lock into a C++ string. The bytes object
               // is made afterwards, once the interpreter lock is held again.
               std::string bytes = read_model(m, [&] { return quarvo::export_state(m); });
               return py::bytes(bytes);
           },
           kExportStateDoc)
        .def(
            "import_state",
            [](Model& m, const py::bytes& data) {
                // Copies the bytes out of the Python object while the interpreter lock is held,
                // because import_state runs without it.
                std::string bytes = static_cast<std::string>(data);
                change_model(m, [&] { quarvo::import_state(m, bytes); });
            },
            py::arg("data"), kImportStateDoc);
}

constexpr const char* kPredictDoc =
    " With pred_contrib=True: the exact TreeSHAP contributions of every feature to the raw score instead "
    "(path-dependent, on each node's training cover), ndarray (n, d + 1) whose last column is the expected "
    "value and whose rows sum to the raw score; (n, K, d + 1) for K >= 3 classes. With "
    "pred_interactions=True: the SHAP interaction values, ndarray (n, d + 1, d + 1) or (n, K, d + 1, d + 1), "
    "row i of a matrix summing to feature i's contribution and entry (d, d) holding the expected value.";

// Contributions (or interaction values) of a fitted model as a NumPy array
// of shape (n, [K,] d + 1 [, d + 1]), filled without the interpreter lock.
template <class Model>
py::object contributions(const Model& m, const FeatureMatrix& X, bool interactions) {
    const Eigen::MatrixXd X_owned = owned_matrix(X);
    // The model is locked twice, since the output array needs K for its shape and can only be
    // allocated with the interpreter lock, between the two reads.
    const int K = read_model(m, [&] {
        m.require_prediction_columns(X_owned.cols());
        return std::max(m.n_outputs, 1);
    });
    const py::ssize_t n = X_owned.rows();
    // One column per feature and one for the expected value. For 100 rows, 10 features and 3
    // classes the contributions have shape (100, 3, 11), the interaction values (100, 3, 11, 11).
    const py::ssize_t width = X_owned.cols() + 1;
    std::vector<py::ssize_t> shape{n};
    if (K > 1) shape.push_back(K);
    shape.push_back(width);
    if (interactions) shape.push_back(width);
    py::array_t<double> out(shape);
    // The pointer is fetched while the interpreter lock is held. It can be written to without the
    // lock because no Python code has seen the array yet.
    double* data = out.mutable_data();
    read_model(m, [&] {
        // A refit between the two reads may have changed the number of outputs. Going from one
        // output to three would then write three times the values that out has room for, so the
        // call gives up instead.
        if (std::max(m.n_outputs, 1) != K) throw std::runtime_error("the model was refitted during the call");
        quarvo::predict_contributions(m, X_owned, data, interactions);
    });
    return std::move(out);
}

// Whether predict explains instead (refusing both flags at once).
bool explains(bool pred_contrib, bool pred_interactions) {
    if (pred_contrib && pred_interactions) {
        throw std::invalid_argument("pred_contrib and pred_interactions cannot both be set");
    }
    return pred_contrib || pred_interactions;
}

// The trees as columns of a table, one entry per node (see quarvo::TreeTable).
template <class Model>
py::dict tree_table_columns(const Model& m) {
    // The table is a snapshot built under the shared lock; the Python arrays are made from it
    // afterwards, so a refit in the meantime cannot mix two ensembles in one table.
    const quarvo::TreeTable t = read_model(m, [&] { return quarvo::tree_table(m); });
    py::dict out;
    // An array_t built from a count and a pointer without a base object copies the values, so the
    // arrays outlive the local table t.
    const auto ints = [](const std::vector<int>& v) { return py::array_t<std::int32_t>(v.size(), v.data()); };
    const auto doubles = [](const std::vector<double>& v) { return py::array_t<double>(v.size(), v.data()); };
    py::array_t<bool> missing(t.missing_left.size());
    for (std::size_t i = 0; i < t.missing_left.size(); ++i) missing.mutable_data()[i] = t.missing_left[i];
    out["tree"] = ints(t.tree);
    out["node"] = ints(t.node);
    out["left"] = ints(t.left);
    out["right"] = ints(t.right);
    out["missing_left"] = missing;
    out["feature_index"] = ints(t.feature);
    out["threshold"] = doubles(t.threshold);
    out["value"] = doubles(t.value);
    out["cover"] = ints(t.cover);
    out["gain"] = doubles(t.gain);
    out["output"] = ints(t.output);
    py::list categories;
    // The sets of codes differ in length from node to node, so this column is a list of lists with
    // one entry per node and not an array.
    for (const std::vector<int>& codes : t.categories) categories.append(py::cast(codes));
    out["categories"] = categories;
    return out;
}

template <class Model, class PyClass>
void add_explanations(PyClass& cls) {
    cls.def("tree_table", &tree_table_columns<Model>,
            "Every node of every tree as columns (dict of ndarrays, one entry per node): tree, node, left and "
            "right (-1 for a leaf), missing_left, feature_index (-1 for a leaf), threshold (a row goes left when "
            "value <= threshold; NaN for a leaf), value (a leaf: what it adds to the raw score, learning rate "
            "applied; an internal node: the cover-weighted mean of its leaves'), cover (training rows, -1 when "
            "unknown), gain (split gain; NaN for a leaf or when unknown), output (score column), categories "
            "(a list: for a split on a categorical column the category codes it sends left, threshold NaN; "
            "empty otherwise).")
        .def("base_scores",
             [](const Model& m) { return read_model(m, [&] { return quarvo::base_scores(m); }); },
             "The raw score each score column starts from before the trees add to it (one entry, or K).");
}

}  // namespace

PYBIND11_MODULE(_quarvo_cpp, m) {
    m.doc() = "Quarvo C++ backend — geometry-aware gradient boosting";

    m.def(
        "split_search_counts",
        [](bool reset) {
            const vorrel::SplitSearchCounts c = vorrel::split_search_counts();
            if (reset) vorrel::reset_split_search_counts();
            py::dict d;
            d["row_order"] = c.row_order;
            d["certified"] = c.certified;
            d["confirmed"] = c.confirmed;
            return d;
        },
        py::arg("reset") = false,
        "Split searches since the process started (or the last reset) by how they were decided: 'row_order' "
        "(histograms summed in row order), 'certified' (fast sums, choice certified by error bounds), "
        "'confirmed' (bounds overlapped: decided on row-order sums). reset=True zeroes the counts after reading.");
    m.def("variance_ordered_enable_timing", &vorrel::variance_ordered_enable_timing, py::arg("enable"),
          "Enable/disable per-call timing prints inside variance_ordered().");

    // Registered before the estimator classes because their constructors use a QuarvoConfig as
    // default argument. pybind11 converts a default to a Python object when the method is defined,
    // which fails for a type it does not know yet.
    py::class_<QuarvoConfig> config(m, "QuarvoConfig");
    config.def(py::init<>());
    add_config_fields(config);
    config.def("__repr__", &config_repr);
    m.attr("state_format_version") = quarvo::kStateFormatVersion;
    m.def("config_checks", &quarvo::config_check_descriptions,
          "What the fit accepts for each configuration field, in declaration order: one (name, text) tuple each.");
    m.def(
        "config_text_spellings",
        [] {
            py::dict out;
            for (const quarvo::TextFieldSpellings& f : quarvo::text_field_spellings()) {
                py::list groups;
                for (const auto& group : f.groups) groups.append(py::tuple(py::cast(group)));
                out[f.field] = groups;
            }
            return out;
        },
        "Every spelling the engine recognises for its text fields: {field: [(documented name, aliases...), ...]}.");
    m.def("config_fields", &config_field_table,
          "The engine's configuration fields in declaration order, one (name, type, default, doc) tuple each; "
          "type is 'int', 'float', 'bool' or 'str'.");

    using quarvo::QuarvoClassifier;
    using quarvo::QuarvoRegressor;

    // A distributed fit: the driver (no rows) and the shards (the rows of one
    // partition each), talking in bytes that the caller carries between them.
    py::class_<quarvo::DistributedFit>(m, "DistributedFit",
                                       "Driver of a plain fit over rows held by DataShard objects: next() turns "
                                       "the shards' replies into the next message for all of them.")
        .def(py::init([](const QuarvoConfig& cfg, bool classifier, int n_outputs, const FeatureMatrix& sample) {
                 vorrel::Binner bins;
                 // Configured before the fit, since the settings decide how the bin edges are
                 // drawn. The sample rows serve the binner only; the driver receives the finished
                 // binner and none of the rows.
                 quarvo::configure_distributed_binner(bins, vorrel::resolve_thread_count(cfg.n_threads));
                 const Eigen::MatrixXd rows = owned_matrix(sample);
                 {
                     py::gil_scoped_release release;
                     bins.fit(rows, cfg.n_bins);
                 }
                 return std::make_unique<quarvo::DistributedFit>(cfg, classifier, n_outputs, std::move(bins));
             }),
             py::arg("cfg"), py::arg("classifier"), py::arg("n_outputs"), py::arg("sample"),
             "cfg: the engine configuration; sample: the rows the bin thresholds are drawn from.")
        .def("shard_binner", [](const quarvo::DistributedFit& f) { return py::bytes(f.shard_binner()); },
             "The bin mapper as DataShard takes it.")
        .def(
            "next",
            [](quarvo::DistributedFit& f, const std::vector<std::string>& replies) {
                // The caller starts with an empty list, gives each message to every shard, and
                // passes their replies to the next call until the message is empty. The replies
                // are C++ strings by now, so the driver can work without the interpreter lock, and
                // the bytes object is made once it is back. No model lock is involved, so calls on
                // one driver must not overlap.
                std::string message;
                {
                    py::gil_scoped_release release;
                    message = f.next(replies);
                }
                return py::bytes(message);
            },
            py::arg("replies"), "The next message for every shard (b'' once the fit is complete).")
        .def("done", &quarvo::DistributedFit::done)
        .def("messages", &quarvo::DistributedFit::messages)
        .def("model_state", [](const quarvo::DistributedFit& f) { return py::bytes(quarvo::export_state(f.model())); },
             "The fitted model's state, as export_state gives it.");
    py::class_<quarvo::DataShard>(m, "DataShard", "The rows of one partition of a distributed fit.")
        .def(py::init([](const QuarvoConfig& cfg, bool classifier, int n_outputs, const py::bytes& binner,
                         const FeatureMatrix& X, const Eigen::Ref<const Eigen::VectorXd>& y,
                         std::optional<Eigen::VectorXd> w, std::int64_t first_row,
                         std::optional<std::vector<std::int64_t>> positions) {
                 // The binner, the rows and the targets are copied into C++ values before the lock
                 // is released two lines further down, because the constructor then runs while
                 // other Python threads may change the arrays.
                 const std::string bins = binner;
                 const Eigen::MatrixXd rows = owned_matrix(X);
                 const Eigen::VectorXd targets = y;
                 py::gil_scoped_release release;
                 return std::make_unique<quarvo::DataShard>(cfg, classifier, n_outputs, bins, rows, targets,
                                                            w ? &*w : nullptr, first_row,
                                                            positions ? &*positions : nullptr);
             }),
             py::arg("cfg"), py::arg("classifier"), py::arg("n_outputs"), py::arg("binner"), py::arg("X"),
             py::arg("y"), py::arg("w"), py::arg("first_row"), py::arg("positions") = py::none())
        .def(
            "handle",
            [](quarvo::DataShard& s, const py::bytes& message) {
                // Copied in and out of Python with the interpreter lock held, handled without it.
                // A shard has no lock of its own here, so one handle call has to finish before the
                // next on the same shard begins.
                const std::string in = message;
                std::string out;
                {
                    py::gil_scoped_release release;
                    out = s.handle(in);
                }
                return py::bytes(out);
            },
            py::arg("message"), "The reply to one message of the driver.")
        .def("absorb", &quarvo::DataShard::absorb, py::arg("others"),
             "Take the rows of other shards of the same fit, in order (before the first message); they are "
             "left empty.")
        .def_property_readonly("training_rows", &quarvo::DataShard::training_rows)
        .def_property_readonly("held_out_rows", &quarvo::DataShard::held_out_rows)
        .def_property_readonly("bytes_held", &quarvo::DataShard::bytes_held);

    py::class_<QuarvoRegressor> reg(m, "CppQuarvoRegressor");
    // The default configuration is one Python object created when the module is loaded. The
    // constructor takes its argument by value, so a model built without cfg still gets a
    // configuration of its own.
    reg.def(py::init<QuarvoConfig>(), py::arg("cfg") = QuarvoConfig());
    add_fit<QuarvoRegressor>(reg, "Fit the regressor. X: (n, d) float64, y: (n,) float64");
    reg.def(
        "predict",
        [](const QuarvoRegressor& model, const FeatureMatrix& X, bool pred_contrib,
           bool pred_interactions) -> py::object {
            // The explicit py::object return type is needed because the branches give different
            // things: an array of contributions with two or more axes, or a vector of predictions.
            if (explains(pred_contrib, pred_interactions)) return contributions(model, X, pred_interactions);
            const Eigen::MatrixXd X_owned = owned_matrix(X);
            // Building a VectorXd inside the lambda completes the computation and gives the result
            // storage of its own before the shared lock ends; py::cast then runs with the
            // interpreter lock held.
            return py::cast(read_model(model, [&] { return Eigen::VectorXd(model.predict(X_owned)); }));
        },
        py::arg("X"), py::arg("pred_contrib") = false, py::arg("pred_interactions") = false,
        (std::string("Predict continuous values. Returns ndarray (n,). For the log-link losses (poisson, gamma, "
                     "tweedie) the exponential of the raw score (predict_raw).") +
         kPredictDoc + " The raw score is that of predict_raw.")
            .c_str());
    reg.def(
        "predict_raw",
        [](const QuarvoRegressor& model, const FeatureMatrix& X) {
            const Eigen::MatrixXd X_owned = owned_matrix(X);
            return read_model(model, [&] { return Eigen::VectorXd(model.predict_raw(X_owned)); });
        },
        py::arg("X"), "Raw scores (the log of the predicted mean for the log-link losses). Returns ndarray (n,).");
    add_explanations<QuarvoRegressor>(reg);
    add_common_accessors<QuarvoRegressor>(reg, "<CppQuarvoRegressor fitted=");
    add_state_io<QuarvoRegressor>(reg);
    add_predict_from_trees<QuarvoRegressor>(reg);
    add_fit_diagnostics<QuarvoRegressor>(reg);
    add_staged<QuarvoRegressor>(reg, "staged_predict", StagedPredictions::Prediction,
                                "Iterator over the predictions after each round (one array per tree).");

    py::class_<QuarvoClassifier> clf(m, "CppQuarvoClassifier");
    clf.def(py::init<QuarvoConfig>(), py::arg("cfg") = QuarvoConfig());
    add_fit<QuarvoClassifier>(clf,
                              "Fit the classifier. y must be float-encoded 0/1. With K >= 3 classes, y holds the "
                              "class indices 0 .. K - 1 (float-encoded) and the softmax loss is used; n_classes "
                              "(0: from y) sets K when y, a sample of a larger set, may miss the top classes.");
    // The classifier's scores: one column (log-odds of class 1) for two
    // classes, one per class for more.
    const auto classifier_output = [](const QuarvoClassifier& model, const FeatureMatrix& X,
                                      StagedPredictions::Kind kind) {
        // predict, predict_proba and decision_function differ only in the kind they ask for, so
        // they share the raw scores of all trees (-1) and cannot disagree with one another. Each
        // bound method captures a copy of this lambda, as the local one disappears when the
        // module's initialisation ends.
        const Eigen::MatrixXd X_owned = owned_matrix(X);
        const Eigen::MatrixXd raw = read_model(model, [&] { return raw_scores(model, X_owned, -1); });
        return StagedPredictions::scores_as(raw, kind, *model.make_model_loss());
    };
    clf.def(
           "predict",
           [classifier_output](const QuarvoClassifier& model, const FeatureMatrix& X, bool pred_contrib,
                               bool pred_interactions) {
               if (explains(pred_contrib, pred_interactions)) return contributions(model, X, pred_interactions);
               return classifier_output(model, X, StagedPredictions::Label);
           },
           py::arg("X"), py::arg("pred_contrib") = false, py::arg("pred_interactions") = false,
           (std::string("Hard class labels (0 or 1). Returns ndarray (n,) int. With K >= 3 classes, the index of "
                        "the largest score (the first of equals).") +
            kPredictDoc + " The raw score is that of decision_function.")
               .c_str())
        .def(
            "predict_proba",
            [classifier_output](const QuarvoClassifier& model, const FeatureMatrix& X) {
                return classifier_output(model, X, StagedPredictions::Proba);
            },
            py::arg("X"),
            "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)]. With K >= 3 classes, ndarray "
            "(n, K): the softmax of the K scores.");
    add_common_accessors<QuarvoClassifier>(clf, "<CppQuarvoClassifier fitted=");
    clf.def(
           "decision_function",
           [classifier_output](const QuarvoClassifier& model, const FeatureMatrix& X) {
               return classifier_output(model, X, StagedPredictions::Raw);
           },
           py::arg("X"),
           "Raw scores: for two classes the log-odds of class 1 that predict_proba maps through the logistic "
           "function, ndarray (n,); for K classes one score per class, ndarray (n, K).")
        .def("n_classes",
             [](const QuarvoClassifier& m) { return read_model(m, [&] { return m.fitted ? std::max(m.n_outputs, 2) : 0; }); },
             "Classes of the fitted model: 2, or K for targets 0 .. K - 1 with K >= 3; 0 before a fit.");
    add_state_io<QuarvoClassifier>(clf);
    add_explanations<QuarvoClassifier>(clf);
    add_predict_from_trees<QuarvoClassifier>(clf);
    add_fit_diagnostics<QuarvoClassifier>(clf);
    add_staged<QuarvoClassifier>(clf, "staged_predict", StagedPredictions::Label,
                                 "Iterator over the class labels after each round.");
    add_staged<QuarvoClassifier>(clf, "staged_predict_proba", StagedPredictions::Proba,
                                 "Iterator over the class probabilities after each round.");
    add_staged<QuarvoClassifier>(clf, "staged_decision_function", StagedPredictions::Raw,
                                 "Iterator over the raw scores after each round.");

    // Has no constructor in Python: instances come from the staged methods of the estimators.
    // Registering it after those methods works because pybind11 looks up a returned type when the
    // method is called. __iter__ returns the object itself, so an iteration can be run through
    // once. raw_scores returns a copy, since further steps keep adding to the iterator's own
    // matrix.
    py::class_<StagedPredictions>(m, "_StagedPredictions")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &StagedPredictions::next)
        .def("remaining", &StagedPredictions::remaining,
             "Every remaining step at once: an array (steps, n) or (steps, n, c) of what the steps would yield.")
        .def("raw_scores", [](const StagedPredictions& it) { return Eigen::MatrixXd(it.raw_scores()); },
             "The rows' raw scores (n, K) after the rounds yielded so far.");
}

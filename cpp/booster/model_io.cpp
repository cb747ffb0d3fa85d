/*
 * Turns a boosting model into one checksummed byte string and back. export_state first runs the
 * validators an import also runs, then sends each field through Writer and appends the checksum.
 * import_state lets parse read the string through a bounds-checked Reader into a ParsedState, and
 * moves that into the model once every check has passed. The bytes carry no field names, so the
 * order of reads in parse must match the order of writes in export_state, with version flags
 * skipping what older states lack. Both directions walk the configuration with
 * visit_config_fields, which calls the overloads of Writer or Reader. Failed checks travel as
 * StateError, to which the two public functions add their prefix.
 */
#include "booster/model_io.hpp"

#include "losses/loss.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "losses/softmax.hpp"

namespace quarvo {

namespace {

constexpr std::uint8_t kKindRegressor = 1;
constexpr std::uint8_t kKindClassifier = 2;
// Magic, format version and model kind: 9 bytes. With the 8 checksum bytes, parse refuses anything
// shorter than 17 before it reads the version.
constexpr std::size_t kHeaderBytes = 4 + 4 + 1;
constexpr std::size_t kChecksumBytes = 8;
// The terms follow the order in which parse reads a version-1 node: feature, threshold, split
// flag, left, right, leaf flag, leaf id, value, 34 bytes in all. The later sizes add the missing
// direction (35), cover (39), gain (47) and category set index (51). A new node field needs its
// own size here, or the count checks in parse work with the wrong minimum.
constexpr std::size_t kNodeBytesV1 = 4 + 8 + 1 + 4 + 4 + 1 + 4 + 8;
constexpr std::size_t kNodeBytesV2 = kNodeBytesV1 + 1;
constexpr std::size_t kNodeBytesV3 = kNodeBytesV2 + 4;
constexpr std::size_t kNodeBytesV5 = kNodeBytesV3 + 8;
constexpr std::size_t kNodeBytesV7 = kNodeBytesV5 + 4;
// Learning rate, feature count, leaf count and node count: the 20 bytes in front of a tree's
// nodes.
constexpr std::size_t kTreeHeaderBytes = 8 + 4 + 4 + 4;

// Raised by the checks below; the public functions re-raise it as
// std::invalid_argument with a prefix naming the operation.
struct StateError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Throws StateError rather than a plain std::invalid_argument because export_state and
// import_state catch just that type to add their prefix.
[[noreturn]] void fail(const std::string& what) { throw StateError(what); }

// FNV-1a: XOR in a byte, then multiply, with the product wrapping modulo 2^64. The bytes are taken
// as unsigned char, since a signed char above 127 would be sign-extended and change the upper bits
// of the hash. Empty input returns the starting constant.
std::uint64_t fnv1a64(const unsigned char* data, std::size_t n) {
    std::uint64_t h = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// The kind comes from the object's dynamic type. Its exception is not a StateError and is thrown
// outside the try blocks of the callers, so it reaches the user without a prefix.
std::uint8_t model_kind(const QuarvoBase& model) {
    if (dynamic_cast<const QuarvoClassifier*>(&model) != nullptr) return kKindClassifier;
    if (dynamic_cast<const QuarvoRegressor*>(&model) != nullptr) return kKindRegressor;
    throw std::invalid_argument("Model state export/import supports only QuarvoRegressor and QuarvoClassifier");
}

const char* kind_name(std::uint8_t kind) { return kind == kKindClassifier ? "classifier" : "regressor"; }

// Appends fields to a growing string. Integers are split by shifts, so the bytes do not depend on
// the host's byte order: 0x01020304 is stored as 04 03 02 01.
class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    // Copies the bit pattern, so a double comes back bit for bit, including NaN (an unknown gain)
    // and negative zero.
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void boolean(bool v) { u8(v ? 1 : 0); }
    // Counts are stored in 32 bits. A larger size is refused here, because the cast would silently
    // drop its upper bits and the reader would then lose its place.
    void count(std::size_t n, const char* what) {
        if (n > 0xFFFFFFFFu) throw std::invalid_argument(std::string("Cannot export model state: too many ") + what);
        u32(static_cast<std::uint32_t>(n));
    }
    // Applies the same length limit as Reader::str, so a string that can be written can also be
    // read back.
    void str(const std::string& s, const char* field) {
        if (s.size() > kMaxStateStringBytes) {
            throw std::invalid_argument(std::string("Cannot export model state: configuration field ") + field +
                                        " is longer than " + std::to_string(kMaxStateStringBytes) + " bytes");
        }
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }

    // Overloads used by visit_config_fields.
    void operator()(const int& v, const char*) { i32(v); }
    void operator()(const double& v, const char*) { f64(v); }
    void operator()(const bool& v, const char*) { boolean(v); }
    void operator()(const std::string& v, const char* field) { str(v, field); }
    void operator()(const std::vector<int>& v, const char* field) {
        count(v.size(), field);
        for (int x : v) i32(x);
    }
    // Writes the outer count, then each inner list with its own count. {{1, 2}, {}} becomes 2, 2,
    // 1, 2, 0: five 4-byte integers, 20 bytes.
    void operator()(const std::vector<std::vector<int>>& v, const char* field) {
        count(v.size(), field);
        for (const std::vector<int>& set : v) (*this)(set, field);
    }

    // Gives access to the buffer itself, so that export_state can hash what has been written,
    // append the hash and move the string out.
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// Bounds-checked reader over the payload (the bytes before the checksum).
class Reader {
public:
    // Needs pos <= size: remaining() subtracts unsigned values and would wrap to a huge number
    // otherwise. The reads keep this true by calling need() before they advance.
    Reader(const unsigned char* data, std::size_t size, std::size_t pos) : data_(data), size_(size), pos_(pos) {}

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }

    std::uint8_t u8() {
        need(1);
        return data_[pos_++];
    }
    std::uint32_t u32() {
        need(4);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return v;
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return v;
    }
    // Copies the bits instead of casting, so values above 2^31 - 1 become their negative
    // counterparts on any compiler: 0xFFFFFFFF reads as -1.
    std::int32_t i32() {
        const std::uint32_t u = u32();
        std::int32_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    // Accepts exactly the two bytes Writer::boolean produces; 2 to 255 are treated as corrupt data
    // instead of being read as true.
    bool boolean(const char* what) {
        const std::uint8_t b = u8();
        if (b > 1) fail(std::string(what) + " is not a valid bool byte");
        return b == 1;
    }
    // A count of elements of `element_bytes` each that must still fit in the input.
    std::size_t count(std::size_t element_bytes, const char* what) {
        // The product is taken in 64 bits so that it cannot wrap. Callers size their vectors from
        // the result, so a corrupt count is refused before it can cause a huge allocation: 1000
        // doubles with 100 bytes left fail, as 8000 > 100.
        const std::uint32_t n = u32();
        if (static_cast<std::uint64_t>(n) * element_bytes > remaining()) {
            fail(std::string(what) + " count " + std::to_string(n) + " exceeds the remaining data");
        }
        return n;
    }
    // Tests the length limit and the remaining bytes before it builds the string. The string is
    // made from pointer and length, so embedded zero bytes survive.
    std::string str(const char* field) {
        const std::uint32_t n = u32();
        if (n > kMaxStateStringBytes) fail(std::string("configuration field ") + field + " is too long");
        need(n);
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

    void operator()(int& v, const char*) { v = i32(); }
    void operator()(double& v, const char*) { v = f64(); }
    void operator()(bool& v, const char* field) { v = boolean(field); }
    void operator()(std::string& v, const char* field) { v = str(field); }
    void operator()(std::vector<int>& v, const char* field) {
        v.resize(count(4, field));
        for (int& x : v) x = i32();
    }
    // An inner list takes at least the 4 bytes of its own count, which makes 4 the element size
    // for the outer check. The inner calls check their own contents.
    void operator()(std::vector<std::vector<int>>& v, const char* field) {
        v.resize(count(4, field));
        for (std::vector<int>& set : v) (*this)(set, field);
    }

private:
    // Compares with what is left instead of testing pos_ + n against the size, a sum that could
    // overflow.
    void need(std::size_t n) const {
        if (n > remaining()) fail("truncated data");
    }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_;
};

bool finite(double v) { return std::isfinite(v); }

// Everything prediction reads, checked as a whole.
// The score columns of a classifier with K >= 3 classes: K initial scores,
// trees stored round by round, K per round.
void validate_outputs(std::uint8_t kind, int n_outputs, const std::vector<double>& init_scores, std::size_t n_trees) {
    // Two outputs are refused because a two-class classifier uses a single score column. The lower
    // bound also protects the modulo at the end from a zero divisor.
    if (n_outputs < 1 || n_outputs > kMaxClasses || n_outputs == 2) fail("output count out of range");
    if (n_outputs > 1 && kind != kKindClassifier) fail("only a classifier has more than one output");
    // A single-output model keeps its start value in init_score, so its list must be empty; with K
    // outputs the list must hold exactly K values.
    if (init_scores.size() != (n_outputs > 1 ? static_cast<std::size_t>(n_outputs) : 0U)) {
        fail("initial score count does not match the output count");
    }
    for (const double v : init_scores) {
        if (!finite(v)) fail("initial score is not finite");
    }
    // A round adds one tree per output, so a partial round is refused: with 3 outputs, 6 trees
    // pass and 7 do not.
    if (n_trees % static_cast<std::size_t>(n_outputs) != 0) fail("tree count is not a multiple of the output count");
}

// Run by export_state on the live model and by parse on what it read, so both directions refuse
// the same states. An unfitted model may have 0 features, and a fitted one may have no trees.
void validate_state(bool fitted, double init_score, int n_features, const std::vector<QuarvoBase::WeakLearner>& trees) {
    if (n_features < 0 || n_features > kMaxStateFeatures) fail("feature count out of range");
    if (fitted && n_features < 1) fail("a fitted model needs at least one feature");
    if (!finite(init_score)) fail("initial score is not finite");
    for (std::size_t t = 0; t < trees.size(); ++t) {
        const QuarvoBase::WeakLearner& wl = trees[t];
        if (!finite(wl.learning_rate)) fail("tree " + std::to_string(t) + ": learning rate is not finite");
        if (wl.tree.n_features != n_features) {
            fail("tree " + std::to_string(t) + ": feature count " + std::to_string(wl.tree.n_features) +
                 " differs from the model's " + std::to_string(n_features));
        }
        int depth = 0;
        try {
            depth = vorrel::checked_tree_depth(wl.tree, "tree " + std::to_string(t) + ": ");
        } catch (const std::invalid_argument& e) {
            // Rethrown through fail so that a bad tree gets the same prefix as the other errors.
            fail(e.what());
        }
        // The depth is not stored. parse fills it in from the nodes, so this comparison mainly
        // matters on export, where the tree's own depth field could disagree with its nodes.
        if (depth != wl.tree.depth) fail("tree " + std::to_string(t) + ": depth does not match its nodes");
        if (!wl.tree.feature_importances.empty()) {
            if (wl.tree.feature_importances.size() != static_cast<std::size_t>(n_features)) {
                fail("tree " + std::to_string(t) + ": importance count differs from the feature count");
            }
            for (const double v : wl.tree.feature_importances) {
                // Rounding can leave a zero-gain split slightly negative: only finiteness is required.
                if (!finite(v)) fail("tree " + std::to_string(t) + ": importance is not finite");
            }
        }
    }
}

void validate_scores(const std::vector<double>& scores, const char* what) {
    for (const double v : scores) {
        if (!finite(v)) fail(std::string(what) + " holds a non-finite value");
    }
}

// The parsed content of a state string, installed into a model only once
// everything has been read and checked.
struct ParsedState {
    QuarvoConfig config;
    bool fitted = false;
    double init_score = 0.0;
    // One output and an empty init_scores are what versions 1 and 2 mean, so these defaults stand
    // when parse skips the two fields.
    int n_outputs = 1;
    std::vector<double> init_scores;
    double last_noise_modulation = 1.0;
    int convergence_round = -1;
    std::vector<double> rho_trace;
    std::vector<double> yw_eff_trace;
    std::vector<double> train_score;
    std::vector<double> validation_score;
    int n_features = 0;
    std::vector<QuarvoBase::WeakLearner> trees;
};

// Reads a list of doubles. The count is checked at 8 bytes per entry before the vector is
// allocated.
std::vector<double> read_trace(Reader& in, const char* what) {
    const std::size_t n = in.count(8, what);
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = in.f64();
    return v;
}

// Checks run from the outside in: magic, minimum size, version, checksum, kind, then the fields.
// The model is not passed in, so a failure at any step cannot leave it half changed.
ParsedState parse(const std::string& bytes, std::uint8_t expected_kind) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    // The size test comes first, so memcmp has four bytes to compare.
    if (size < 4 || std::memcmp(data, kStateMagic, 4) != 0) fail("not a Quarvo model (bad magic bytes)");
    if (size < kHeaderBytes + kChecksumBytes) fail("truncated data");

    Reader header(data, size, 4);
    // Read ahead of the checksum test, so a state from a newer format is reported as an
    // unsupported version, with the range this build reads.
    const std::uint32_t version = header.u32();
    if (version < kOldestStateFormatVersion || version > kStateFormatVersion) {
        fail("unsupported format version " + std::to_string(version) + " (this build reads versions " +
             std::to_string(kOldestStateFormatVersion) + " to " + std::to_string(kStateFormatVersion) + ")");
    }
    const bool v2 = version >= 2;
    const bool v3 = version >= 3;
    const bool v5 = version >= 5;
    const bool v7 = version >= 7;
    // Picks the newest layout the version reaches: version 4 has 39-byte nodes as version 3 does,
    // and version 6 has 47-byte nodes as version 5 does.
    const std::size_t node_bytes =
        v7 ? kNodeBytesV7 : v5 ? kNodeBytesV5 : v3 ? kNodeBytesV3 : v2 ? kNodeBytesV2 : kNodeBytesV1;
    const std::size_t payload = size - kChecksumBytes;
    Reader tail(data, size, payload);
    if (tail.u64() != fnv1a64(data, payload)) fail("checksum mismatch (the data is truncated or corrupt)");

    // Starts behind magic and version and ends before the checksum, so no field read can run into
    // the checksum bytes.
    Reader in(data, payload, 8);
    const std::uint8_t kind = in.u8();
    if (kind != kKindRegressor && kind != kKindClassifier) fail("unknown model kind");
    if (kind != expected_kind) {
        fail(std::string("holds a ") + kind_name(kind) + ", cannot load it into a " + kind_name(expected_kind));
    }

    ParsedState s;
    // Fields are grouped by the version that first stored them, oldest first. A version-3 state
    // supplies groups 1 to 3, and later fields keep the defaults of QuarvoConfig.
    for (std::uint32_t since = 1; since <= version; ++since) visit_config_fields(s.config, since, in);
    s.fitted = in.boolean("fitted flag");
    s.init_score = in.f64();
    if (v3) {
        s.n_outputs = in.i32();
        s.init_scores = read_trace(in, "initial score");
    }
    s.last_noise_modulation = in.f64();
    s.convergence_round = in.i32();
    s.rho_trace = read_trace(in, "rho trace");
    s.yw_eff_trace = read_trace(in, "y-weight trace");
    if (v2) {
        s.train_score = read_trace(in, "training score");
        s.validation_score = read_trace(in, "validation score");
    }
    s.n_features = in.i32();
    if (s.n_features < 0 || s.n_features > kMaxStateFeatures) fail("feature count out of range");

    // The element size is a tree's header plus one node, the least a tree with nodes can take: 20
    // + 51 = 71 bytes in version 7 and later.
    const std::size_t n_trees = in.count(kTreeHeaderBytes + node_bytes, "tree");
    s.trees.reserve(n_trees);
    for (std::size_t t = 0; t < n_trees; ++t) {
        QuarvoBase::WeakLearner wl;
        wl.learning_rate = in.f64();
        wl.tree.n_features = in.i32();
        wl.tree.n_leaves = in.i32();
        const std::size_t n_nodes = in.count(node_bytes, "node");
        wl.tree.nodes.resize(n_nodes);
        for (std::size_t i = 0; i < n_nodes; ++i) {
            vorrel::TreeNode& nd = wl.tree.nodes[i];
            nd.feature = in.i32();
            nd.threshold = in.f64();
            nd.is_binary_split = in.boolean("node split flag");
            nd.left = in.i32();
            nd.right = in.i32();
            nd.is_leaf = in.boolean("node leaf flag");
            nd.leaf_id = in.i32();
            nd.value = in.f64();
            if (v2) nd.missing_left = in.boolean("node missing-direction flag");
            nd.cover = v3 ? in.i32() : -1;
            // Split gains are kept from version 5 on; older states load them as NaN (unknown).
            nd.gain = v5 ? in.f64() : std::numeric_limits<double>::quiet_NaN();
            // Category sets are kept from version 7 on; older trees split at thresholds only.
            nd.category_set = v7 ? in.i32() : -1;
            if (!v3 && nd.is_leaf) {
                // Older states mark a leaf by children -1 and feature -1; a
                // leaf now points to itself and tests column 0.
                if (nd.left != -1 || nd.right != -1) fail("tree " + std::to_string(t) + ": node " +
                                                          std::to_string(i) + " is a leaf with children");
                // A walk that reaches this leaf stays on it however many steps follow: leaf 4 gets
                // left = right = 4. The rewrite has to come before the depth check, so that old
                // and new trees are checked in one form.
                nd.left = nd.right = static_cast<int>(i);
                nd.feature = 0;
            }
        }
        if (v7) {
            // Each set takes at least its 4-byte word count, hence the element size; the words are
            // then checked at 8 bytes each.
            const std::size_t n_sets = in.count(4, "category set");
            wl.tree.category_sets.resize(n_sets);
            for (std::size_t k = 0; k < n_sets; ++k) {
                const std::size_t words = in.count(8, "category word");
                if (words == 0 || words > vorrel::kMaxCategoryWords) {
                    fail("tree " + std::to_string(t) + ": category set " + std::to_string(k) + " has " +
                         std::to_string(words) + " words");
                }
                wl.tree.category_sets[k].resize(words);
                for (std::size_t w = 0; w < words; ++w) wl.tree.category_sets[k][w] = in.u64();
            }
        }
        wl.tree.fitted = true;
        try {
            // Computed once nodes and category sets are both in place, since the check is given
            // the whole tree.
            wl.tree.depth = vorrel::checked_tree_depth(wl.tree, "tree " + std::to_string(t) + ": ");
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        if (v2) {
            wl.tree.feature_importances = read_trace(in, "importance");
        } else {
            wl.tree.feature_importances.assign(static_cast<std::size_t>(std::max(wl.tree.n_features, 0)), 0.0);
        }
        s.trees.push_back(std::move(wl));
    }
    // A matching checksum does not show that the fields used up the payload. Leftover bytes mean
    // that the counts and the content disagree.
    if (in.remaining() != 0) fail("unexpected trailing data");
    validate_state(s.fitted, s.init_score, s.n_features, s.trees);
    validate_outputs(kind, s.n_outputs, s.init_scores, s.trees.size());
    // Prediction builds the loss the configuration names (for its link).
    try {
        check_loss_config(s.config, kind == kKindClassifier);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }
    validate_scores(s.train_score, "training score");
    validate_scores(s.validation_score, "validation score");
    return s;
}

}  // namespace

std::string export_state(const QuarvoBase& model) {
    const std::uint8_t kind = model_kind(model);
    const int n_features = model.n_features();
    try {
        // Validating before the first byte is written means that a model an import would refuse
        // produces no output at all.
        validate_state(model.fitted, model.init_score, n_features, model.trees);
        validate_outputs(kind, model.n_outputs, model.init_scores, model.trees.size());
        validate_scores(model.train_score, "training score");
        validate_scores(model.validation_score, "validation score");
    } catch (const StateError& e) {
        throw std::invalid_argument(std::string("Cannot export model state: ") + e.what());
    }

    Writer out;
    for (const char c : kStateMagic) out.u8(static_cast<std::uint8_t>(c));
    // The current version is written whatever the model was loaded from. A model imported from
    // version 3 is exported in the newest layout, its unknown gains stored as NaN.
    out.u32(kStateFormatVersion);
    out.u8(kind);
    for (std::uint32_t since = 1; since <= kStateFormatVersion; ++since) visit_config_fields(model.config, since, out);
    out.boolean(model.fitted);
    out.f64(model.init_score);
    out.i32(model.n_outputs);
    out.count(model.init_scores.size(), "initial scores");
    for (const double v : model.init_scores) out.f64(v);
    out.f64(model.last_noise_modulation);
    out.i32(model.convergence_round);
    out.count(model.rho_trace.size(), "trace entries");
    for (const double v : model.rho_trace) out.f64(v);
    out.count(model.yw_eff_trace.size(), "trace entries");
    for (const double v : model.yw_eff_trace) out.f64(v);
    // Training scores go first, then validation scores, the order in which parse reads them.
    for (const std::vector<double>* scores : {&model.train_score, &model.validation_score}) {
        out.count(scores->size(), "score entries");
        for (const double v : *scores) out.f64(v);
    }
    out.i32(n_features);
    out.count(model.trees.size(), "trees");
    for (const QuarvoBase::WeakLearner& wl : model.trees) {
        out.f64(wl.learning_rate);
        out.i32(wl.tree.n_features);
        out.i32(wl.tree.n_leaves);
        out.count(wl.tree.nodes.size(), "nodes");
        for (const vorrel::TreeNode& nd : wl.tree.nodes) {
            out.i32(nd.feature);
            out.f64(nd.threshold);
            out.boolean(nd.is_binary_split);
            out.i32(nd.left);
            out.i32(nd.right);
            out.boolean(nd.is_leaf);
            out.i32(nd.leaf_id);
            out.f64(nd.value);
            out.boolean(nd.missing_left);
            out.i32(nd.cover);
            out.f64(nd.gain);
            out.i32(nd.category_set);
        }
        // The sets follow the nodes that refer to them by index, so their order must be kept.
        out.count(wl.tree.category_sets.size(), "category sets");
        for (const std::vector<std::uint64_t>& set : wl.tree.category_sets) {
            out.count(set.size(), "category words");
            for (const std::uint64_t word : set) out.u64(word);
        }
        out.count(wl.tree.feature_importances.size(), "importances");
        for (const double v : wl.tree.feature_importances) out.f64(v);
    }
    std::string& bytes = out.bytes();
    // The hash is computed before u64 appends to the same buffer, so it covers everything but
    // itself.
    out.u64(fnv1a64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    // bytes is a reference to the Writer's member, so a plain return would copy the whole string;
    // the move hands it over.
    return std::move(bytes);
}

void import_state(QuarvoBase& model, const std::string& bytes) {
    const std::uint8_t kind = model_kind(model);
    ParsedState s;
    try {
        s = parse(bytes, kind);
    } catch (const StateError& e) {
        throw std::invalid_argument(std::string("Invalid model state: ") + e.what());
    }

    // The table 0, 1, ..., n_features - 1 is allocated before the model is touched, so running out
    // of memory here leaves the model as it was.
    std::vector<int> features(static_cast<std::size_t>(s.n_features));
    std::iota(features.begin(), features.end(), 0);

    // Nothing below throws except on allocation; every value is already checked.
    ++model.generation;
    model.config = std::move(s.config);
    model.fitted = s.fitted;
    model.init_score = s.init_score;
    model.n_outputs = s.n_outputs;
    model.init_scores = std::move(s.init_scores);
    model.last_noise_modulation = s.last_noise_modulation;
    model.convergence_round = s.convergence_round;
    model.rho_trace = std::move(s.rho_trace);
    model.yw_eff_trace = std::move(s.yw_eff_trace);
    model.train_score = std::move(s.train_score);
    model.validation_score = std::move(s.validation_score);
    // The refit trace is a diagnostic of the fit that ran here, not part of
    // the state: it does not describe the imported model.
    model.refit_trace.clear();
    model.trees = std::move(s.trees);
    model.feature_indices = std::move(features);
    // The training-time binning is not part of the state; clear it so the
    // model does not pair the new ensemble with a previous fit's bins.
    model.binner = vorrel::Binner();
    model.X_binned.resize(0, 0);
    // Nor are a fit's kept training scores: they score the trees it had.
    model.training_scores = nullptr;
}

}  // namespace quarvo

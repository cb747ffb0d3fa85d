"""Exports of a fitted estimator for runtimes outside Python: an ONNX graph and a treelite model.

Both take the rows as one double matrix of the columns seen in ``fit``; a
categorical column holds its code (the position of the value in
``categories_[j]``; NaN for a missing or unseen value), as the estimator's
own encoder would produce it. A leaf contributes ``learning_rate * value``
(the product the engine forms), the initial scores are added once per
output, and a row whose value is missing (NaN) goes where the model sends it.
The runtimes sum the trees in their own order, so their raw scores may differ
from the estimator's in the last bits.
"""

from __future__ import annotations

import numpy as np

from sklearn.utils.validation import check_is_fitted

_LOG_LINK = ("poisson", "gamma", "tweedie")


def _fitted_arrays(est):
    check_is_fitted(est)
    return est.engine_.ensemble_arrays()


def _left_codes(est, tree, v):
    """The category codes node v of ``tree`` (a split by a category set) sends left: every code of its
    column's categories (``categories_``) the set holds, and, when missing values go left, the codes the
    set does not cover (categories no training row had)."""
    entry = tree["category_sets"][tree["category_set"][v]]
    covered = 64 * int(entry["words"])
    categories = est.categories_[int(tree["feature"][v])]
    n_codes = covered if categories is None else max(len(categories), 0)
    left = set(int(c) for c in entry["left"])
    missing_left = bool(tree["missing_left"][v])
    return [c for c in range(n_codes) if (c in left if c < covered else missing_left)]


def link_of(est):
    """How the estimator's raw scores become predictions: "identity", "exp" (the log-link losses),
    "logistic" (two classes) or "softmax"."""
    classes = getattr(est, "classes_", None)
    if classes is not None:
        return "logistic" if classes.size == 2 else "softmax"
    return "exp" if getattr(est, "loss", "squared_error") in _LOG_LINK else "identity"


# ------------------------------------------------------------------ ONNX
def _categorical_inputs(est, helper, TensorProto, numpy_helper):
    """Graph inputs for raw categorical columns and the nodes that code them into ``X_coded``.

    Input ``X``: the numeric columns in their order (double); one input per
    categorical column, named after it (a string tensor for text categories,
    double otherwise), coded by a ``LabelEncoder`` into the position of the
    value in ``categories_[j]`` (NaN for a value not among them); the columns
    are then put back in the order seen in ``fit``.
    """
    categories = est.categories_
    names = getattr(est, "feature_names_in_", None)
    numeric = [j for j, c in enumerate(categories) if c is None]
    inputs = [helper.make_tensor_value_info("X", TensorProto.DOUBLE, [None, len(numeric)])]
    nodes, initializers, columns = [], [], []
    position = {j: i for i, j in enumerate(numeric)}
    for j, cats in enumerate(categories):
        if cats is None:
            i = position[j]
            for suffix, values in (("start", [i]), ("end", [i + 1]), ("axis", [1])):
                initializers.append(numpy_helper.from_array(np.asarray(values, dtype=np.int64), f"col{j}_{suffix}"))
            nodes.append(helper.make_node("Slice", ["X", f"col{j}_start", f"col{j}_end", f"col{j}_axis"],
                                          [f"col{j}"]))
            columns.append(f"col{j}")
            continue
        input_name = str(names[j]) if names is not None else f"column_{j}"
        cats = np.asarray(cats)
        codes = numpy_helper.from_array(np.arange(cats.size, dtype=np.float64), f"col{j}_codes")
        missing = numpy_helper.from_array(np.asarray([np.nan], dtype=np.float64), f"col{j}_missing")
        if cats.dtype.kind in "OUS":
            inputs.append(helper.make_tensor_value_info(input_name, TensorProto.STRING, [None]))
            keys = helper.make_tensor(f"col{j}_keys", TensorProto.STRING, [cats.size],
                                      [str(c).encode("utf-8") for c in cats])
        else:
            inputs.append(helper.make_tensor_value_info(input_name, TensorProto.DOUBLE, [None]))
            keys = numpy_helper.from_array(cats.astype(np.float64), f"col{j}_keys")
        nodes.append(helper.make_node("LabelEncoder", [input_name], [f"col{j}_coded"], domain="ai.onnx.ml",
                                      keys_tensor=keys, values_tensor=codes, default_tensor=missing))
        initializers.append(numpy_helper.from_array(np.asarray([1], dtype=np.int64), f"col{j}_axis"))
        nodes.append(helper.make_node("Unsqueeze", [f"col{j}_coded", f"col{j}_axis"], [f"col{j}"]))
        columns.append(f"col{j}")
    nodes.append(helper.make_node("Concat", columns, ["X_coded"], axis=1))
    return inputs, nodes, initializers


def to_onnx(est, name=None, categorical_inputs=False):
    """An ONNX model (``onnx.ModelProto``) of the fitted estimator.

    Input ``X``: double, shape (N, n_features_in_); with
    ``categorical_inputs`` and categorical columns, the inputs of
    ``_categorical_inputs`` instead (raw category values). Outputs: the regressor's
    ``prediction`` (N,) on the target's scale; the classifier's ``label``
    (N,) (the class values of ``classes_``) and ``probabilities`` (N,
    n_classes). The trees are one ``TreeEnsemble`` node (domain ai.onnx.ml,
    opset 5) in double precision, its splits ``x <= threshold`` (BRANCH_LEQ)
    or, on a categorical column, ``x`` one of the codes a set sends left
    (BRANCH_MEMBER), with missing values sent where the model sends them; the initial scores are added,
    then the inverse link (``Exp``, ``Sigmoid`` or ``Softmax``) applied.
    """
    from onnx import TensorProto, helper, numpy_helper

    arrays = _fitted_arrays(est)
    K = int(arrays["n_outputs"])
    d = int(est.n_features_in_)
    nodes = {k: [] for k in ("featureids", "splits", "modes", "missing", "true_ids", "true_leaf", "false_ids",
                             "false_leaf")}
    members = []  # the codes of every BRANCH_MEMBER node in node order, each set closed by NaN
    leaf_targets, leaf_weights, roots = [], [], []
    for t, tree in enumerate(arrays["trees"]):
        k = t % K  # the output the tree adds to
        lr = float(tree["learning_rate"])
        is_leaf = tree["is_leaf"]
        internal = [v for v in range(len(is_leaf)) if not is_leaf[v]]
        leaves = [v for v in range(len(is_leaf)) if is_leaf[v]]
        node_pos = {v: len(nodes["featureids"]) + i for i, v in enumerate(internal)}
        leaf_pos = {v: len(leaf_weights) + i for i, v in enumerate(leaves)}
        for v in leaves:
            leaf_targets.append(k)
            leaf_weights.append(lr * float(tree["value"][v]))
        if not internal:
            # A single leaf: one node whose two branches reach it.
            roots.append(len(nodes["featureids"]))
            only = leaf_pos[leaves[0]]
            for key, value in (("featureids", 0), ("splits", 0.0), ("modes", 0), ("missing", 0),
                               ("true_ids", only), ("true_leaf", 1), ("false_ids", only), ("false_leaf", 1)):
                nodes[key].append(value)
            continue
        roots.append(node_pos[0])
        for v in internal:
            left, right = tree["left"][v], tree["right"][v]
            nodes["featureids"].append(int(tree["feature"][v]))
            nodes["splits"].append(float(tree["threshold"][v]))
            if "category_set" in tree and tree["category_set"][v] >= 0:
                nodes["modes"].append(6)  # BRANCH_MEMBER: a code of the set takes the true (left) branch
                members += [float(c) for c in _left_codes(est, tree, v)] + [float("nan")]
            else:
                nodes["modes"].append(0)  # BRANCH_LEQ: x <= threshold takes the true (left) branch
            nodes["missing"].append(1 if tree["missing_left"][v] else 0)
            nodes["true_ids"].append(leaf_pos[left] if is_leaf[left] else node_pos[left])
            nodes["true_leaf"].append(1 if is_leaf[left] else 0)
            nodes["false_ids"].append(leaf_pos[right] if is_leaf[right] else node_pos[right])
            nodes["false_leaf"].append(1 if is_leaf[right] else 0)

    coded = categorical_inputs and any(c is not None for c in est.categories_)
    if coded:
        graph_inputs, graph_nodes, initializers = _categorical_inputs(est, helper, TensorProto, numpy_helper)
    else:
        graph_inputs, graph_nodes, initializers = [helper.make_tensor_value_info("X", TensorProto.DOUBLE, [None, d])], [], []
    ensemble = helper.make_node(
        "TreeEnsemble", ["X_coded" if coded else "X"], ["trees"], domain="ai.onnx.ml",
        n_targets=K, aggregate_function=1, post_transform=0, tree_roots=roots,
        nodes_featureids=nodes["featureids"],
        nodes_splits=numpy_helper.from_array(np.asarray(nodes["splits"], dtype=np.float64)),
        nodes_modes=numpy_helper.from_array(np.asarray(nodes["modes"], dtype=np.uint8)),
        nodes_missing_value_tracks_true=nodes["missing"],
        nodes_truenodeids=nodes["true_ids"], nodes_trueleafs=nodes["true_leaf"],
        nodes_falsenodeids=nodes["false_ids"], nodes_falseleafs=nodes["false_leaf"],
        leaf_targetids=leaf_targets,
        leaf_weights=numpy_helper.from_array(np.asarray(leaf_weights, dtype=np.float64)),
        **({"membership_values": numpy_helper.from_array(np.asarray(members, dtype=np.float64))} if members else {}),
    )
    init = numpy_helper.from_array(np.asarray(arrays["init_scores"], dtype=np.float64).reshape(1, K), "init_scores")
    graph_nodes += [ensemble, helper.make_node("Add", ["trees", "init_scores"], ["raw"])]
    # The shape (-1,) that one-column results are reshaped to.
    initializers += [init, numpy_helper.from_array(np.asarray([-1], dtype=np.int64), "flat")]
    link = link_of(est)
    outputs = []
    if link in ("identity", "exp"):
        flat = "raw_flat" if link == "exp" else "prediction"
        graph_nodes.append(helper.make_node("Reshape", ["raw", "flat"], [flat]))
        if link == "exp":
            graph_nodes.append(helper.make_node("Exp", [flat], ["prediction"]))
        outputs.append(helper.make_tensor_value_info("prediction", TensorProto.DOUBLE, [None]))
    else:
        classes = np.asarray(est.classes_)
        if link == "logistic":
            one = numpy_helper.from_array(np.asarray([1.0], dtype=np.float64), "one")
            half = numpy_helper.from_array(np.asarray([0.5], dtype=np.float64), "half")
            initializers += [one, half]
            graph_nodes += [
                helper.make_node("Sigmoid", ["raw"], ["p1"]),
                helper.make_node("Sub", ["one", "p1"], ["p0"]),
                helper.make_node("Concat", ["p0", "p1"], ["probabilities"], axis=1),
                # Class 1 where its probability is at least 0.5 (ties go to class 1).
                helper.make_node("GreaterOrEqual", ["p1", "half"], ["is_one"]),
                helper.make_node("Cast", ["is_one"], ["index_column"], to=TensorProto.INT64),
            ]
        else:
            graph_nodes += [
                helper.make_node("Softmax", ["raw"], ["probabilities"], axis=1),
                # The first of equal raw scores, as the estimator picks it.
                helper.make_node("ArgMax", ["raw"], ["index_column"], axis=1, keepdims=1,
                                 select_last_index=0),
            ]
        graph_nodes.append(helper.make_node("Reshape", ["index_column", "flat"], ["index"]))
        if classes.dtype.kind in "iub":
            values = numpy_helper.from_array(classes.astype(np.int64), "class_values")
            label_type = TensorProto.INT64
        elif classes.dtype.kind == "f":
            values = numpy_helper.from_array(classes.astype(np.float64), "class_values")
            label_type = TensorProto.DOUBLE
        else:
            values = helper.make_tensor("class_values", TensorProto.STRING, [classes.size],
                                        [str(c).encode("utf-8") for c in classes])
            label_type = TensorProto.STRING
        initializers.append(values)
        graph_nodes.append(helper.make_node("Gather", ["class_values", "index"], ["label"], axis=0))
        outputs += [helper.make_tensor_value_info("label", label_type, [None]),
                    helper.make_tensor_value_info("probabilities", TensorProto.DOUBLE, [None, K if K > 1 else 2])]
    graph = helper.make_graph(graph_nodes, name or type(est).__name__, graph_inputs, outputs,
                              initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 18), helper.make_opsetid("ai.onnx.ml", 5)],
                              producer_name="quarvo")
    model.ir_version = 9
    return model


# ------------------------------------------------------------------ treelite
def to_treelite(est):
    """A ``treelite.Model`` of the fitted estimator, built with treelite's model builder.

    Thresholds and leaf outputs are double; a split sends a row left when
    ``x <= threshold`` (a split by a category set: when ``x`` is one of its
    codes, a categorical test), a missing value where the model sends it; each leaf
    holds ``learning_rate * value``, the base scores are the initial scores,
    and the postprocessor is the inverse link (identity, exponential,
    sigmoid or softmax), so that ``treelite.gtil.predict`` returns what
    ``predict`` (regressor) or ``predict_proba`` (classifier; for two classes
    the probability of ``classes_[1]``) returns.
    """
    import treelite
    from treelite.model_builder import Metadata, ModelBuilder, PostProcessorFunc, TreeAnnotation

    arrays = _fitted_arrays(est)
    K = int(arrays["n_outputs"])
    link = link_of(est)
    n_trees = len(arrays["trees"])
    if link == "softmax":
        metadata = Metadata(num_feature=int(est.n_features_in_), task_type="kMultiClf", average_tree_output=False,
                            num_target=1, num_class=[K], leaf_vector_shape=(1, 1))
        annotation = TreeAnnotation(num_tree=n_trees, target_id=[0] * n_trees,
                                    class_id=[t % K for t in range(n_trees)])
    else:
        task = "kBinaryClf" if link == "logistic" else "kRegressor"
        metadata = Metadata(num_feature=int(est.n_features_in_), task_type=task, average_tree_output=False,
                            num_target=1, num_class=[1], leaf_vector_shape=(1, 1))
        annotation = TreeAnnotation(num_tree=n_trees, target_id=[0] * n_trees, class_id=[0] * n_trees)
    post = {"identity": "identity", "exp": "exponential", "logistic": "sigmoid", "softmax": "softmax"}[link]
    builder = ModelBuilder(threshold_type="float64", leaf_output_type="float64", metadata=metadata,
                           tree_annotation=annotation, postprocessor=PostProcessorFunc(name=post),
                           base_scores=[float(v) for v in arrays["init_scores"]])
    for tree in arrays["trees"]:
        lr = float(tree["learning_rate"])
        builder.start_tree()
        for v in range(len(tree["is_leaf"])):
            builder.start_node(v)
            if tree["is_leaf"][v]:
                builder.leaf(lr * float(tree["value"][v]))
            elif "category_set" in tree and tree["category_set"][v] >= 0:
                builder.categorical_test(int(tree["feature"][v]), default_left=bool(tree["missing_left"][v]),
                                         category_list=_left_codes(est, tree, v), category_list_right_child=False,
                                         left_child_key=int(tree["left"][v]), right_child_key=int(tree["right"][v]))
            else:
                builder.numerical_test(int(tree["feature"][v]), float(tree["threshold"][v]),
                                       default_left=bool(tree["missing_left"][v]), opname="<=",
                                       left_child_key=int(tree["left"][v]), right_child_key=int(tree["right"][v]))
            builder.end_node()
        builder.end_tree()
    model = builder.commit()
    assert isinstance(model, treelite.Model)
    return model

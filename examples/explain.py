"""Why does the model predict what it does? Contributions, the trees as a
table, and the four pictures of quarvo.plotting, on a Friedman #1 set.

Saves examples/explanations.png (the picture in the README).

Usage: python examples/explain.py [output.png]
"""

import pathlib
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import pandas as pd
from sklearn.datasets import make_friedman1

from quarvo import QuarvoRegressor
from quarvo.plotting import plot_importance, plot_metric, plot_refit_trace, plot_tree

X, y = make_friedman1(n_samples=3000, n_features=6, noise=1.0, random_state=0)
X = pd.DataFrame(X, columns=["a", "b", "c", "d", "e", "noise"])
model = QuarvoRegressor(n_rounds=300, learning_rate=0.1, early_stopping=True, n_iter_no_change=40,
                        random_state=0).fit(X, y)

contrib = model.predict(X.iloc[:3], pred_contrib=True)  # (3, 7): six features, then the expected value
print("contributions of the first row:", dict(zip(list(X.columns) + ["expected"], contrib[0].round(2).tolist())))
print("they sum to the prediction:", contrib[0].sum(), model.predict(X.iloc[:1])[0])
print(model.trees_to_dataframe().head())

fig, axes = plt.subplots(2, 2, figsize=(14, 10))
plot_importance(model, ax=axes[0, 0])
plot_metric(model, ax=axes[0, 1])
plot_refit_trace(model, ax=axes[1, 0])
plot_tree(model, tree_index=0, ax=axes[1, 1], use_graphviz=False)
axes[1, 1].set_title("Tree 0")
fig.tight_layout()
out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("explanations.png")
fig.savefig(out, dpi=80)
print("saved", out)

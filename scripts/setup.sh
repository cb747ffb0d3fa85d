#!/usr/bin/env bash
# Installs what Quarvo needs on a fresh Debian machine, then the package itself.
# Usage: bash scripts/setup.sh [pip extras, e.g. "test" or "test,bench"]
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
[ -f /usr/include/eigen3/Eigen/Dense ] || need+=(libeigen3-dev)
[ -f /usr/include/pcg_random.hpp ] || need+=(libpcg-cpp-dev)
[ -d /usr/include/gtest ] || need+=(libgtest-dev)
command -v g++ >/dev/null || need+=(g++)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

python3 -m pip install -q --upgrade "scikit-build-core>=0.8" "pybind11>=2.11" cmake ninja
extras="${1:-}"
if [ -n "$extras" ]; then
  python3 -m pip install -q ".[${extras}]"
else
  python3 -m pip install -q .
fi

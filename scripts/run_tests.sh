#!/usr/bin/env bash
# Sets everything up, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

build=build/cpp-tests
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARVO_BUILD_PYTHON=OFF -DQUARVO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure -j2

# Run pytest outside the source tree so that the installed package is imported.
python3 -m pytest -q -p no:cacheprovider --rootdir="$PWD" tests/python

#!/usr/bin/env bash
# Builds the C++ tests and the extension module with clang and LLVM's libc++
# (the standard library of macOS builds), then runs the C++ tests and the
# golden checksums against that build: a model must come out bit for bit the
# same as with GCC's standard library. Run after scripts/run_tests.sh, which
# installs the package's Python requirements.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/libcxx
mkdir -p "$out"

# clang with libc++: installed when a small libc++ program does not build.
probe="$out/probe.cpp"
printf '#include <vector>\n#ifndef _LIBCPP_VERSION\n#error not libc++\n#endif\nint main() { return std::vector<int>(1)[0]; }\n' >"$probe"
if ! clang++ -std=c++17 -stdlib=libc++ "$probe" -o "$out/probe" 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libc++-dev libc++abi-dev >/dev/null
  clang++ -std=c++17 -stdlib=libc++ "$probe" -o "$out/probe"
fi

export CC=clang CXX=clang++
libcxx_flags=(-DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++
              -DCMAKE_SHARED_LINKER_FLAGS=-stdlib=libc++ -DCMAKE_MODULE_LINKER_FLAGS=-stdlib=libc++)

# GoogleTest from the distribution's sources: the packaged libraries are built
# against GCC's standard library and do not link with libc++ code.
gtest_src=/usr/src/googletest
[ -f "$gtest_src/CMakeLists.txt" ] || { echo "GoogleTest sources not found in $gtest_src" >&2; exit 1; }
gtest_prefix="$PWD/$out/gtest"
if [ ! -f "$gtest_prefix/.built" ]; then
  cmake -S "$gtest_src" -B "$out/gtest-build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest_prefix" "${libcxx_flags[@]}" >/dev/null
  cmake --build "$out/gtest-build" -j2 >/dev/null
  cmake --install "$out/gtest-build" >/dev/null
  touch "$gtest_prefix/.built"
fi

# One tree for the C++ tests and the extension, so the core is compiled once.
python=$(command -v python3)
cmake -S . -B "$out/tree" -G Ninja -DCMAKE_BUILD_TYPE=Release "${libcxx_flags[@]}" \
  -DCMAKE_PREFIX_PATH="$gtest_prefix" -DQUARVO_BUILD_TESTS=ON -DQUARVO_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE="$python" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$out/tree" -j2
ctest --test-dir "$out/tree" --output-on-failure -j2

# The Python package beside the libc++ extension, imported ahead of any
# installed copy.
site="$out/site"
rm -rf "$site"
mkdir -p "$site"
cp -r src/quarvo "$site/"
find "$out/tree" -maxdepth 1 -name '_quarvo_cpp*.so' -exec cp {} "$site/quarvo/" \;
module=$(PYTHONPATH="$site" "$python" -c 'import quarvo._quarvo_cpp as m; print(m.__file__)')
case "$module" in
  "$PWD/$site"/*) ;;
  *) echo "the libc++ extension was not the one imported: $module" >&2; exit 1 ;;
esac
# (grep without -q: -q stops reading at the first match, and under pipefail the
# writer's broken pipe would fail the test.)
if ! ldd "$module" | grep 'libc++\.so' >/dev/null; then
  echo "$module is not linked against libc++" >&2
  exit 1
fi

# The golden checksums, and models saved by a GCC build loaded and predicting
# here.
PYTHONPATH="$site" "$python" -m pytest -q -p no:cacheprovider --rootdir="$PWD" \
  tests/python/test_golden.py tests/python/test_persistence.py

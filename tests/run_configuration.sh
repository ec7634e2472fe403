#!/usr/bin/env bash
# run_configuration.sh SOURCE-DIR - the configuration scripts/run builds
# (-DNV_TESTS=OFF) configures where neither GoogleTest nor Google Benchmark
# can be found (the packages scripts/run does not install), and still has
# the instrument and its tools; the test configuration needs GoogleTest.
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-runcfg.XXXXXX")
trap 'rm -rf "$work"' EXIT
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

if ! cmake -S "$src" -B "$work/run" -G Ninja -DNV_TESTS=OFF "${hidden[@]}" >"$work/run.log" 2>&1; then
  cat "$work/run.log" >&2
  echo "FAIL: the run configuration needs GoogleTest or Google Benchmark" >&2
  exit 1
fi
targets=$(cmake --build "$work/run" --target help)
for target in nv3318 nv3318-board nv-settings nv-coffdump mkhelp mkdspcoff; do
  grep -qE "^$target: " <<<"$targets" || { echo "FAIL: no target $target" >&2; exit 1; }
done
if grep -qiE 'gtest|benchmark' "$work/run/build.ninja"; then
  echo "FAIL: the run configuration builds tests or benchmarks" >&2
  exit 1
fi
# The control: with the tests, a missing GoogleTest is an error.
if cmake -S "$src" -B "$work/test" -G Ninja -DNV_TESTS=ON "${hidden[@]}" >"$work/test.log" 2>&1; then
  echo "FAIL: the test configuration was made without GoogleTest" >&2
  exit 1
fi
echo "the run configuration needs neither GoogleTest nor Google Benchmark"

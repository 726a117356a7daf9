#!/usr/bin/env bash
# Runs the whole test suite: the optimised build, then the same tests (and the
# fuzz targets, briefly) under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the transport, client and soak tests under ThreadSanitizer.
# QUOR_JOBS compiler processes, and as many tests, run at once (default:
# every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(bash scripts/jobs.sh)
bash scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
for kind in release asan; do
  echo "== $kind build"
  bash scripts/build.sh "$kind"
  echo "== $kind tests"
  ctest --test-dir "build/$kind" -j"$jobs" --output-on-failure --timeout 600
done
# Each test case carries its program's name as a label: test_rpc*,
# test_client_* and test_soak are the programs with threads that meet.
# The Java tests stay out: a JVM cannot load the TSan-built library.
echo "== tsan build"
bash scripts/build.sh tsan
echo "== tsan tests"
ctest --test-dir build/tsan -j"$jobs" --output-on-failure --timeout 600 \
  -L '^test_(rpc|rpc_.*|client_.*|testcluster|soak)$'

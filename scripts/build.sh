#!/usr/bin/env bash
# Configures and builds one build tree, the whole of it or the targets named.
#   scripts/build.sh release [TARGET...]   -> build/release (gcc, optimised)
#   scripts/build.sh asan [TARGET...]      -> build/asan    (clang, ASan + UBSan, fuzz targets)
#   scripts/build.sh tsan [TARGET...]      -> build/tsan    (clang, ThreadSanitizer, -O1 -g)
# QUOR_JOBS compiler processes run at once (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
[ $# -gt 0 ] && shift
jobs=$(bash scripts/jobs.sh)
case "$kind" in
  release)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
  asan)
    CC=clang CXX=clang++ cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DQUOR_SANITIZE=ON -DQUOR_FUZZ=ON -DQUOR_BENCH=OFF >/dev/null ;;
  tsan)
    # -O1 keeps instrumented code fast enough for the cluster tests; asserts stay on.
    CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DQUOR_TSAN=ON -DQUOR_BENCH=OFF >/dev/null ;;
  *) echo "usage: $0 release|asan|tsan [TARGET...]" >&2; exit 2 ;;
esac
cmake --build "build/$kind" -j"$jobs" ${1:+--target "$@"}

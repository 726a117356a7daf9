#!/usr/bin/env bash
# Runs the README's examples exactly as written, in a scratch home: the
# blocks marked "<!-- readme-test: NAME -->" are cut out of README.md and
# run in the order a reader meets them (the test cluster, started a second
# time in the same shell as a reader may, quorfs, the C program built
# against an installed tree with pkg-config and with CMake, the Java
# program), then the cluster is stopped. First, that the demo's build alone
# makes everything the install copies, as the README says.
#   readme_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
tmp=$(mktemp -d)
cleanup() {
  # The cluster the README starts, if a step failed before "kill %1": the
  # pid in its lock, while the lock is held.
  local lock="$tmp/home/tc/testcluster.lock"
  if [ -f "$lock" ] && ! flock -n "$lock" true; then kill "$(cat "$lock")" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# NAME -> the block's text.
block() {
  awk -v name="$1" '
    $0 == "<!-- readme-test: " name " -->" { want = 1; next }
    want && /^```/ && !inside { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }
  ' "$src/README.md"
}
for n in cluster quorfs c-program c-build cmake-project cmake-build java-program java-run stop; do
  [ -n "$(block $n)" ] || { echo "FAILED: README has no block $n"; exit 1; }
done

# The demo builds only some targets of build/release; every file the install
# takes from the build tree must come out of them, or `cmake --install` stops
# after the demo. A file is built by them when the command that makes it is
# one of theirs; files that configuring writes are not built at all.
demo_targets=$(sed -n 's/^demo_targets=(\(.*\))$/\1/p' "$src/scripts/demo.sh")
[ -n "$demo_targets" ] || { echo "FAILED: scripts/demo.sh names no demo_targets"; exit 1; }
if [ -f "$build/build.ninja" ]; then
  # shellcheck disable=SC2086 # a list of target names
  demo_commands=$(ninja -C "$build" -t commands $demo_targets)
  build_abs=$(cd "$build" && pwd)
  missing=""
  for f in $(grep -o "\"$build_abs/[^\"]*\"" "$build_abs/cmake_install.cmake" | tr -d '"' | sort -u); do
    rel=${f#"$build_abs"/}
    ninja -C "$build" -t query "$rel" >/dev/null 2>&1 || continue
    own=$(ninja -C "$build" -t commands "$rel" | tail -n 1)
    grep -qxF -- "$own" <<<"$demo_commands" || missing="$missing $rel"
  done
  [ -z "$missing" ] || { echo "FAILED: the demo ($demo_targets) does not build what the install copies:$missing"; exit 1; }
else
  echo "not a Ninja tree: the demo's targets are not checked against the install"
fi

# The reader's directory: the tree's build/ as they built it, their own home.
mkdir -p "$tmp/work/build" "$tmp/home"
ln -s "$(cd "$build" && pwd)" "$tmp/work/build/release"
export HOME="$tmp/home"
unset QUOR_HOME PKG_CONFIG_PATH
cd "$tmp/work"
block c-program > hello.c
block java-program > QuorExample.java
mkdir cmake-hello
cp hello.c cmake-hello/
block cmake-project > cmake-hello/CMakeLists.txt

{
  echo 'set -euo pipefail'
  block cluster
  # Again in the same shell: the home is in use, so the second cluster says
  # so and ends, and the wait ends with it; the first runs on, its log whole.
  block cluster
  block quorfs
  block c-build
  # The CMake project, in the directory of its own its first line asks for.
  echo '(cd cmake-hello'
  block cmake-build
  echo ')'
  if command -v javac >/dev/null && [ -f build/release/java/quorclient.jar ]; then block java-run; fi
  block stop
  echo 'wait'
} > steps.sh
# Bounded: a wait loop that never ends is a failure, not a hang.
timeout 400 bash steps.sh > out.txt 2>&1 || { cat out.txt; echo "FAILED: the README's commands"; exit 1; }
cat out.txt
check() { grep -q -- "$1" out.txt || { echo "FAILED: no '$1' in the output"; exit 1; }; }
check '^5000000$'
check 'the home .*/tc is in use by a running cluster'
[ "$(grep -c '^cluster ready$' "$HOME/tc.log")" = 1 ] || { cat "$HOME/tc.log"; echo "FAILED: the cluster's log"; exit 1; }
[ "$(grep -c '^read back: hello from C$' out.txt)" = 2 ] || { echo "FAILED: the C program did not run twice (pkg-config, CMake)"; exit 1; }
check 'hello.txt 13$'
if command -v javac >/dev/null && [ -f build/release/java/quorclient.jar ]; then
  check '^read back: hello from Java$'
  check '^/java-demo/hello.txt 16$'
fi
echo "README examples ok"

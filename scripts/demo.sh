#!/usr/bin/env bash
# Sets up, builds and runs the demo: a test cluster (`quor-testcluster`) in
# a temporary home that `quorfs` and the demo program reach through
# QUOR_HOME; with quorfs a directory is made, a local file of several MiB put
# in, listed, fetched back and compared, renamed and removed. Then a peer
# (`rpcpeer serve`) on loopback, calls to it from `rpcpeer call` and from the
# demo program, and the library's local building blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(bash scripts/jobs.sh)
bash scripts/setup.sh
# The demo's own programs and everything `cmake --install` copies (the
# library, quor-testcluster, quorfs, quorticket, rpcpeer, quorclient.jar), so
# the README's examples work after the demo alone; the tests and benchmarks of
# the same tree (about half of it) are left to scripts/test.sh. The tree is
# configured by scripts/build.sh, so both share it.
demo_targets=(quor_installed quordemo)
echo "== building (build/release: the library, its programs and quorclient.jar; $jobs jobs, QUOR_JOBS)"
mkdir -p build
buildlog=build/demo-build.log
build_demo() {
  bash scripts/build.sh release "${demo_targets[@]}"
}
# One line a second of progress from ninja's "[N/M]" counter; the whole log
# stays in $buildlog.
build_demo >"$buildlog" 2>&1 &
build_pid=$!
last=""
while kill -0 "$build_pid" 2>/dev/null; do
  step=$(grep -o '^\[[0-9]*/[0-9]*\]' "$buildlog" | tail -1 || true)
  if [ -n "$step" ] && [ "$step" != "$last" ]; then
    printf '\r   %s' "$step"
    last=$step
  fi
  sleep 1
done
if ! wait "$build_pid"; then
  echo
  echo "== the build failed; its last lines:" >&2
  tail -n 30 "$buildlog" >&2
  echo "== the whole log: $buildlog" >&2
  exit 1
fi
[ -n "$last" ] && echo
bin=build/release/bin

out=$(mktemp)
home=$(mktemp -d)
clusterout=$(mktemp)
cluster_pid=""
cleanup() {
  exec 3>&- || true
  # Stop the cluster and let it finish before its home goes.
  if [ -n "$cluster_pid" ]; then
    kill "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
  fi
  rm -rf "$out" "$clusterout" "$home"
}
trap cleanup EXIT

# The cluster runs until it is sent SIGTERM, as a user runs it.
"$bin/quor-testcluster" --home "$home" >"$clusterout" 2>&1 &
cluster_pid=$!
for _ in $(seq 300); do
  grep -q '^cluster ready$' "$clusterout" && break
  kill -0 "$cluster_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^cluster ready$' "$clusterout" || { echo "quor-testcluster did not start:" >&2; cat "$clusterout" >&2; exit 1; }
export QUOR_HOME="$home"
echo "== quor-testcluster: ready, QUOR_HOME=$home"
echo "   conf/quor-clusters.conf: $(cat "$home/conf/quor-clusters.conf")"

echo "== quorfs: the C file-system API against the cluster"
work=$(mktemp -d)
trap 'cleanup; rm -rf "$work"' EXIT
head -c $((6 * 1024 * 1024 + 12345)) /dev/urandom >"$work/local.bin"
qf() { echo "\$ quorfs $*"; "$bin/quorfs" "$@"; }
qf mkdir -p /demo/data
qf put "$work/local.bin" /demo/data/file.bin
qf ls -l /demo/data
qf stat /demo/data/file.bin
qf get /demo/data/file.bin "$work/back.bin"
a=$(sha256sum <"$work/local.bin" | cut -d' ' -f1)
b=$(sha256sum <"$work/back.bin" | cut -d' ' -f1)
echo "   sha256 put $a"
echo "   sha256 got $b"
[ "$a" = "$b" ] || { echo "checksums differ" >&2; exit 1; }
qf mv /demo/data/file.bin /demo/data/renamed.bin
qf ls /demo/data
qf rm /demo/data/renamed.bin
qf ls /demo
qf rm -r /demo
qf df

exec 3> >(exec "$bin/rpcpeer" serve >"$out")
for _ in $(seq 100); do
  grep -q '^listening on' "$out" && break
  sleep 0.1
done
port=$(awk '/^listening on/ {print $3}' "$out")
[ -n "$port" ] || { echo "rpcpeer serve did not start" >&2; exit 1; }
echo "== rpcpeer serve: listening on $port"

echo "== rpcpeer call: 2000 echo calls from 4 threads, 64 KiB data each"
"$bin/rpcpeer" call --to "127.0.0.1:$port" --calls 2000 --threads 4 --message 100 --data 65536

echo "== quordemo"
"$bin/quordemo" --peer "127.0.0.1:$port"

echo "== rpcpeer admin: the peer's bindings"
"$bin/rpcpeer" admin --to "127.0.0.1:$port" list

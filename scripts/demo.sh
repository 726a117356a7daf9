#!/usr/bin/env bash
# Sets up, builds and runs the demo of what the library does so far: a peer
# (`rpcpeer serve`) on loopback, calls to it from `rpcpeer call` and from the
# demo program, and the library's local building blocks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== building (build/release)"
bash scripts/build.sh release >/dev/null
bin=build/release/bin

out=$(mktemp)
# The peer runs until its standard input ends: keep it open with a pipe.
exec 3> >(exec "$bin/rpcpeer" serve >"$out")
trap 'exec 3>&-; rm -f "$out"' EXIT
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

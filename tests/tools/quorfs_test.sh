#!/usr/bin/env bash
# quorfs as a user meets it, against a quor-testcluster child: usage without
# connecting, configuration errors that name the file and line, get/put that
# never destroy a local or remote file by mistake, output errors, sorted and
# long listings, dates, and paths naming unknown clusters.
#   quorfs_test.sh BIN_DIR
set -uo pipefail
bin=$1
tmp=$(mktemp -d)
cluster_pid=""
cleanup() {
  [ -n "$cluster_pid" ] && kill "$cluster_pid" 2>/dev/null && wait "$cluster_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# expect STATUS "TEXT IN STDERR OR STDOUT" -- COMMAND...
expect() {
  local want=$1 text=$2
  shift 3
  local out status
  out=$("$@" 2>&1)
  status=$?
  [ "$status" = "$want" ] || fail "$* exited $status, not $want: $out"
  if [ -n "$text" ] && [[ "$out" != *"$text"* ]]; then fail "$*: no '$text' in: $out"; fi
}
q="$bin/quorfs"

# Usage and configuration errors never connect (no cluster runs yet).
expect 0 "mkdir [-p] PATH" -- "$q" --help
expect 0 "QUOR_HOME" -- "$q" -h
expect 2 "usage:" -- "$q"
expect 2 "mkdir: missing operand" -- "$q" mkdir -p
expect 2 "unknown command 'frob'" -- "$q" frob /x
expect 2 "too many operands" -- "$q" stat /a /b
expect 2 "bad mode" -- "$q" chmod 9z9 /a
export QUOR_HOME="$tmp/nohome"
expect 1 "$tmp/nohome/conf/quor-clusters.conf not found" -- "$q" ls /
mkdir -p "$tmp/bad/conf"
printf 'c1 127.0.0.1:7222\n# note\nc2 secure=true\n' > "$tmp/bad/conf/quor-clusters.conf"
QUOR_HOME="$tmp/bad" expect 1 "quor-clusters.conf:3: cluster c2 names no cluster-directory host" -- "$q" ls /
printf 'c1 no-such-host.invalid:7222\n' > "$tmp/bad/conf/quor-clusters.conf"
QUOR_HOME="$tmp/bad" expect 1 "quor-clusters.conf:1: cluster c1: cannot resolve the host no-such-host.invalid" -- "$q" ls /
printf 'c1 127.0.0.1:99999\n' > "$tmp/bad/conf/quor-clusters.conf"
QUOR_HOME="$tmp/bad" expect 1 "quor-clusters.conf:1: cluster c1: bad port" -- "$q" ls /

# A cluster, the way the README starts one.
home="$tmp/tc"
"$bin/quor-testcluster" --home "$home" > "$tmp/tc.log" 2>&1 &
cluster_pid=$!
for _ in $(seq 300); do grep -q '^cluster ready' "$tmp/tc.log" && break; sleep 0.1; done
grep -q '^cluster ready' "$tmp/tc.log" || { cat "$tmp/tc.log"; echo "FAILED: no cluster"; exit 1; }
export QUOR_HOME="$home"

expect 1 "no cluster nosuch in the cluster file" -- "$q" -c nosuch ls /
expect 1 "no cluster nosuchcluster in the cluster file" -- "$q" ls quorfs://nosuchcluster/a
expect 0 "" -- "$q" mkdir -p quorfs://testcluster/d
expect 0 "" -- "$q" -c testcluster ls quorfs:///d

# get never empties a local file when the remote one is missing.
echo keep > "$tmp/keep.txt"
expect 1 "No such file or directory" -- "$q" get /nope "$tmp/keep.txt"
[ "$(cat "$tmp/keep.txt")" = keep ] || fail "get of a missing file changed the local file"
ls "$tmp" | grep -q 'quorfs-' && fail "get left a temporary file"
# put of a directory makes nothing; put onto a file needs -f.
expect 1 "Is a directory" -- "$q" put "$tmp" /x
"$q" stat /x >/dev/null 2>&1 && fail "put of a directory made /x"
printf 'one' > "$tmp/one"; printf 'two!' > "$tmp/two"
expect 0 "" -- "$q" put "$tmp/one" /d/f
expect 1 "File exists" -- "$q" put "$tmp/two" /d/f
[ "$("$q" cat /d/f)" = one ] || fail "a refused put changed the file"
expect 0 "" -- "$q" put -f "$tmp/two" /d/f
[ "$("$q" cat /d/f)" = 'two!' ] || fail "put -f did not overwrite"
expect 1 "Is a directory" -- "$q" put "$tmp/one" /d
expect 1 "Is a directory" -- "$q" cat /d
expect 1 "Is a directory" -- "$q" get /d "$tmp/out"
expect 1 "Is a directory" -- "$q" get /d/f "$tmp"
expect 0 "" -- "$q" get /d/f "$tmp/got"
[ "$(cat "$tmp/got")" = 'two!' ] || fail "get gave other bytes"
expect 1 "the directory /nodir does not exist" -- "$q" mv /d/f /nodir/f

# Output errors: a full device is an error; a closed pipe ends quietly.
out=$("$q" cat /d/f 2>&1 >/dev/full); st=$?
[ $st = 1 ] || fail "cat > /dev/full exited $st"
[[ "$out" == *"No space left on device"* ]] || fail "cat > /dev/full said: $out"
head -c 3000000 /dev/urandom > "$tmp/big"
expect 0 "" -- "$q" put "$tmp/big" /d/big
errs=$( { "$q" cat /d/big | head -c 10 >/dev/null; } 2>&1 )
[ -z "$errs" ] || fail "a closed pipe printed: $errs"

# Listings sorted by name, the long form with dates, stat with dates.
for n in zeta alpha Mid beta; do "$q" put "$tmp/one" "/d/$n" || fail "put $n"; done
want=$(printf 'Mid\nalpha\nbeta\nbig\nf\nzeta')
[ "$("$q" ls /d)" = "$want" ] || fail "ls is not sorted: $("$q" ls /d)"
long=$("$q" ls -l /d | head -1)
[[ "$long" =~ ^-[-rwx]{9}\ +[0-9]+\ +[^\ ]+\ +[^\ ]+\ +3\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}\ Mid$ ]] ||
  fail "ls -l line: $long"
st=$("$q" stat /d/f)
[[ "$st" =~ Modify:\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9:]{8} ]] || fail "stat has no date: $st"
# df reports what the cluster holds.
used=$("$q" df | awk 'NR == 2 {print $3}')
[ "$used" -ge 3000000 ] 2>/dev/null || fail "df used is $used after 3 MB were put"

if [ $failures -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "quorfs ok"

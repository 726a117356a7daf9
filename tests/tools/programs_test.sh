#!/usr/bin/env bash
# The project's other programs as a user meets them: --help prints the
# usage on standard output and exits 0, and does nothing else; a bad option
# of quor-testcluster names the argument and what it may be; a start that
# fails names the address or port and leaves nothing behind in the home.
#   programs_test.sh BIN_DIR
set -uo pipefail
bin=$(cd "$1" && pwd)
tmp=$(mktemp -d)
cluster_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  if [ -n "$cluster_pid" ]; then
    kill "$cluster_pid" 2>/dev/null
    wait "$cluster_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# --help: the usage on standard output, nothing on standard error, status 0,
# nothing made or run (fuzzseeds once made a directory "--help", quordemo
# ran its whole tour). Run in an empty directory to see that.
for p in quorticket rpcpeer gtracedecode quordemo fuzzseeds quor-testcluster quorfs; do
  [ -x "$bin/$p" ] || { fail "no program $bin/$p"; continue; }
  mkdir "$tmp/cwd-$p"
  out=$(cd "$tmp/cwd-$p" && "$bin/$p" --help 2> "$tmp/err"); st=$?
  [ $st = 0 ] || fail "$p --help exited $st"
  [[ "$out" == usage:* ]] || fail "$p --help printed on standard output: $out"
  [ ! -s "$tmp/err" ] || fail "$p --help wrote on standard error: $(cat "$tmp/err")"
  [ -z "$(ls -A "$tmp/cwd-$p")" ] || fail "$p --help made: $(ls -A "$tmp/cwd-$p")"
done
out=$("$bin/quordemo" --frob 2>&1); st=$?
[ $st = 2 ] || fail "quordemo --frob exited $st"
[[ "$out" == *"usage: quordemo"* && "$out" != *"quor client library"* ]] || fail "quordemo --frob said: $out"
out=$(cd "$tmp" && "$bin/fuzzseeds" --frob 2>&1); st=$?
[ $st = 2 ] || fail "fuzzseeds --frob exited $st"
[ ! -e "$tmp/--frob" ] || fail "fuzzseeds --frob made a directory"

# A bad option of quor-testcluster says which and what it may be, before
# anything is made.
tc="$bin/quor-testcluster"
home="$tmp/newhome/sub"
while IFS='|' read -r args message; do
  out=$("$tc" $args 2>&1); st=$?
  [ $st = 2 ] || fail "quor-testcluster $args exited $st"
  [[ "$out" == "quor-testcluster: $message"$'\n'"Try 'quor-testcluster --help'." ]] ||
    fail "quor-testcluster $args said: $out"
  [ ! -e "$tmp/newhome" ] || fail "quor-testcluster $args made its home"
done <<CASES
--home $home --cldbs 13|--cldbs 13: the number of cluster-directory servers is 1 to 12
--home $home --cldbs 0|--cldbs 0: the number of cluster-directory servers is 1 to 12
--home $home --fileservers -1|--fileservers -1: the number of file servers is 0 to 64
--home $home --fileservers two|--fileservers two: the number of file servers is 0 to 64
--home $home --fs-port 99999|--fs-port 99999: the port is 1 to 65535
--home $home --bind 999.1.1.1|--bind 999.1.1.1: not an IPv4 address (such as 127.0.0.1, or 0.0.0.0 for all)
--home $home --cldbs|--cldbs needs a value: a number, 1 to 12
--home|--home needs a value: a directory
--home $home --colour|unknown option '--colour'
--cldbs 2|--home DIR is needed: the cluster's QUOR_HOME
CASES

# A start that fails names the port or address, and leaves no lock and no
# home it made behind; a home that was there keeps only what it held.
mkfifo "$tmp/ctl"
"$tc" --home "$tmp/running" --control < "$tmp/ctl" > "$tmp/tc.log" 2>&1 &
cluster_pid=$!
exec 3> "$tmp/ctl"
for _ in $(seq 1200); do grep -q '^cluster ready' "$tmp/tc.log" && break; sleep 0.1; done
grep -q '^cluster ready' "$tmp/tc.log" || { cat "$tmp/tc.log"; echo "FAILED: no cluster"; exit 1; }
echo ports >&3
for _ in $(seq 1200); do grep -q '^ok$' "$tmp/tc.log" && break; sleep 0.05; done
port=$(awk '$1 == "fs" && $2 == 0 {sub(/.*:/, "", $3); print $3}' "$tmp/tc.log")
[ -n "$port" ] || fail "no file-server port in: $(cat "$tmp/tc.log")"
mkdir "$tmp/oldhome"
echo mine > "$tmp/oldhome/note"
for h in "$home" "$tmp/oldhome"; do
  out=$("$tc" --home "$h" --fs-port "$port" 2>&1); st=$?
  [ $st = 1 ] || fail "a start on a port in use exited $st: $out"
  [[ "$out" == *"cannot start the cluster in $h: the file-server port $port on 127.0.0.1 is in use (Address already in use)"* ]] ||
    fail "a start on a port in use said: $out"
done
[ ! -e "$tmp/newhome" ] || fail "a failed start left its new home: $(find "$tmp/newhome")"
[ "$(ls -A "$tmp/oldhome")" = note ] || fail "a failed start left in a home that was there: $(ls -A "$tmp/oldhome")"
# An address of no interface of this machine (a documentation network).
other=203.0.113.7
if ! hostname -I 2>/dev/null | tr ' ' '\n' | grep -qx "$other"; then
  out=$("$tc" --home "$home" --bind "$other" 2>&1); st=$?
  [ $st = 1 ] || fail "a start on $other exited $st: $out"
  [[ "$out" == *"cannot listen on $other, no address of this machine"* ]] || fail "a start on $other said: $out"
  [ ! -e "$tmp/newhome" ] || fail "a failed start left its new home"
fi
# The running cluster's home is refused as before, its lock left alone.
out=$("$tc" --home "$tmp/running" 2>&1); st=$?
[ $st = 1 ] && [[ "$out" == *"in use by a running cluster (pid $cluster_pid)"* ]] || fail "a home in use: $st $out"
[ -f "$tmp/running/testcluster.lock" ] || fail "a refused start took the running cluster's lock away"

if [ $failures -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "programs ok"

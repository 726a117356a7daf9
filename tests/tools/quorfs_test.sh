#!/usr/bin/env bash
# quorfs as a user meets it, against quor-testcluster children: usage without
# connecting, configuration errors that name the file and line (and cluster
# lines the library drops), get/put that never destroy a local or remote file
# by mistake (special files as LOCAL, interrupted copies), output errors,
# a cluster that stops answering, the ticket a secure cluster is used with,
# sorted and long listings, dates, and paths naming unknown clusters.
#   quorfs_test.sh BIN_DIR
set -uo pipefail
bin=$1
tmp=$(mktemp -d)
cluster_pid=""
secure_pid=""
cleanup() {
  exec 3>&- 2>/dev/null  # the end of its control input stops the cluster
  for p in $cluster_pid $secure_pid; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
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
# The library's trace of the last quorfs run with QUOR_HOME=$1.
last_run() { awk '/^== quorfs pid /{buf = ""} {buf = buf $0 "\n"} END {printf "%s", buf}' "$1/conf/quorfs.log"; }
# Waits (bounded) until a command succeeds.
wait_for() {
  local _
  for _ in $(seq 200); do "$@" && return 0; sleep 0.05; done
  return 1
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
# A line with an option the library refuses is dropped by it: quorfs says
# so, with the file, line and option, and does not take the line either.
printf 'c1 secure=maybe 127.0.0.1:7222\n' > "$tmp/bad/conf/quor-clusters.conf"
QUOR_HOME="$tmp/bad" expect 1 "quor-clusters.conf:1: cluster c1: the option secure=maybe is refused (true or false): the line is dropped" -- "$q" ls /
QUOR_HOME="$tmp/bad" expect 1 "lists no usable cluster" -- "$q" ls /

# A cluster, the way the README starts one, with control commands on fd 3
# (its faults hold or drop replies).
home="$tmp/tc"
mkfifo "$tmp/ctl"
"$bin/quor-testcluster" --home "$home" --control < "$tmp/ctl" > "$tmp/tc.log" 2>&1 &
cluster_pid=$!
exec 3> "$tmp/ctl"
for _ in $(seq 300); do grep -q '^cluster ready' "$tmp/tc.log" && break; sleep 0.1; done
grep -q '^cluster ready' "$tmp/tc.log" || { cat "$tmp/tc.log"; echo "FAILED: no cluster"; exit 1; }
export QUOR_HOME="$home"
addr=$(awk '{print $NF}' "$home/conf/quor-clusters.conf")
# ctl COMMAND: one control command, which must be answered "ok".
ctl() {
  local n
  n=$(grep -c '^ok$\|^error' "$tmp/tc.log")
  echo "$*" >&3
  for _ in $(seq 200); do [ "$(grep -c '^ok$\|^error' "$tmp/tc.log")" -gt "$n" ] && break; sleep 0.05; done
  [ "$(grep '^ok$\|^error' "$tmp/tc.log" | tail -n 1)" = ok ] || fail "control command $* not ok"
}

# Lines the library drops for a refused option (an unknown one, a bad value,
# a value that differs from the one an earlier line gave the cluster) are
# reported before the command connects, which then works on the next line.
# The library's own words stay in its trace.
mkdir -p "$tmp/drop/conf"
while IFS='|' read -r lines message; do
  printf '%b\ntestcluster %s\n' "${lines//%s/$addr}" "$addr" > "$tmp/drop/conf/quor-clusters.conf"
  out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1); st=$?
  [ $st = 0 ] || fail "ls with a dropped line exited $st: $out"
  [[ "$out" == *"$message: the line is dropped"* ]] || fail "no '$message' in: $out"
  [[ "$out" != *"Invalid Option"* ]] || fail "the library's message reached the terminal: $out"
done <<'CASES'
c1 secure=maybe %s|quor-clusters.conf:1: cluster c1: the option secure=maybe is refused (true or false)
c1 nosuch=1 %s|quor-clusters.conf:1: cluster c1: the option nosuch=1 is refused (no such option)
c1 %s cldbHttpsPort=x|quor-clusters.conf:1: cluster c1: the option cldbHttpsPort=x is refused (a port number)
c1 secure=false %s\nc1 secure=true %s|quor-clusters.conf:2: cluster c1: the option secure=true is refused (secure is already false for this cluster)
CASES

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

# get writes into a LOCAL that is no plain file of one link, as cp does, so
# that it stays what it was; a replaced plain file keeps its mode and owner.
printf 'new!' > "$tmp/newsrc"
expect 0 "" -- "$q" put "$tmp/newsrc" /g/new
mkfifo "$tmp/fifo"
timeout 60 cat "$tmp/fifo" > "$tmp/fromfifo" &
reader=$!
expect 0 "" -- "$q" get /g/new "$tmp/fifo"
wait $reader
[ -p "$tmp/fifo" ] || fail "get replaced the FIFO"
[ "$(cat "$tmp/fromfifo")" = 'new!' ] || fail "the FIFO's reader got: $(cat "$tmp/fromfifo")"
echo old > "$tmp/target"
ln -s target "$tmp/link"
expect 0 "" -- "$q" get /g/new "$tmp/link"
[ -L "$tmp/link" ] || fail "get replaced the symbolic link"
[ "$(cat "$tmp/target")" = 'new!' ] || fail "get did not write the link's target"
echo old > "$tmp/h1"
ln "$tmp/h1" "$tmp/h2"
expect 0 "" -- "$q" get /g/new "$tmp/h1"
[ "$(cat "$tmp/h2")" = 'new!' ] || fail "get broke the hard link"
echo old > "$tmp/plain"
chmod 0640 "$tmp/plain"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$tmp/plain"
owner=$(stat -c %u:%g "$tmp/plain")
expect 0 "" -- "$q" get /g/new "$tmp/plain"
[ "$(cat "$tmp/plain")" = 'new!' ] || fail "get did not replace the plain file"
[ "$(stat -c %a "$tmp/plain")" = 640 ] || fail "get reset the mode to $(stat -c %a "$tmp/plain")"
[ "$(stat -c %u:%g "$tmp/plain")" = "$owner" ] || fail "get changed the owner to $(stat -c %u:%g "$tmp/plain")"
# A full device: root gets a node of its own, so that a get that replaced it
# could not spoil the machine's /dev/full.
full=/dev/full
if [ "$(id -u)" = 0 ]; then
  full="$tmp/full"
  mknod "$full" c "$((16#$(stat -c %t /dev/full)))" "$((16#$(stat -c %T /dev/full)))" || full=""
fi
if [ -n "$full" ]; then
  expect 1 "get $full: No space left on device" -- "$q" get /g/new "$full"
  [ -c "$full" ] || fail "get replaced the device $full"
else
  echo "note: no device node could be made; get into a full device not tried"
fi
ls "$tmp" | grep -q 'quorfs-' && fail "get left a temporary file"

# An interrupted get (its reads held) removes its temporary and leaves LOCAL;
# an interrupted put -f (its writes held) removes its remote temporary and
# leaves the old file. Job control, so that the jobs take SIGINT. The faults
# go before the held replies are let out, or new ones would be held again.
head -c 4000000 /dev/urandom > "$tmp/mid"
expect 0 "" -- "$q" put "$tmp/mid" /g/mid
echo keep > "$tmp/keep2"
ctl fault hold fs 0 28 22 -1
ctl fault hold fs 0 28 122 -1
set -m
"$q" get /g/mid "$tmp/keep2" > "$tmp/int.out" 2>&1 &
job=$!
wait_for compgen -G "$tmp/keep2.quorfs-*" > /dev/null || fail "get made no temporary"
kill -INT $job
wait $job
st=$?
set +m
ctl clear
ctl release
[ $st = 130 ] || fail "an interrupted get exited $st: $(cat "$tmp/int.out")"
grep -q '^quorfs: interrupted$' "$tmp/int.out" || fail "an interrupted get said: $(cat "$tmp/int.out")"
ls "$tmp" | grep -q 'quorfs-' && fail "an interrupted get left its temporary"
[ "$(cat "$tmp/keep2")" = keep ] || fail "an interrupted get changed LOCAL"
ctl fault hold fs 0 28 23 -1
ctl fault hold fs 0 28 123 -1
"$q" put -f "$tmp/mid" /g/new > "$tmp/int.out" 2>&1 &
job=$!
has_remote_temp() { "$q" ls /g 2>/dev/null | grep -q '^new\.quorfs-'; }
wait_for has_remote_temp || fail "put made no remote temporary"
kill -TERM $job
ctl clear
ctl release
wait $job
st=$?
[ $st = 143 ] || fail "an interrupted put exited $st: $(cat "$tmp/int.out")"
grep -q '^quorfs: interrupted$' "$tmp/int.out" || fail "an interrupted put said: $(cat "$tmp/int.out")"
"$q" ls /g | grep -q 'quorfs-' && fail "an interrupted put left its remote temporary"
[ "$("$q" cat /g/new)" = 'new!' ] || fail "an interrupted put -f changed the old file"

# A cluster that stops answering: quorfs gives up 30 s (its -t) after the
# last progress, whatever the library's tries would still wait, saying so
# in its one message with a few lines of the trace, and takes its
# temporaries away. Every write dropped for a put, every read for a get at
# the same time; then a connect to a silent cluster directory, which is
# tried again until the 30 s have passed (one try waits a third of them).
# Real time is only an upper bound here, beside the lower one that no
# clock can beat. The trace log names the time-out of each run.
expect 0 "-t SECONDS            give up on a cluster that does not answer" -- "$q" --help
ms() { date +%s%3N; }
# within_bound WHAT START: took at least 30 s and at most 30 s and a margin.
within_bound() {
  local took=$(( $(ms) - $2 ))
  [ $took -ge 29000 ] || fail "$1 gave up after $took ms, before its 30 s"
  [ $took -le 45000 ] || fail "$1 gave up after $took ms, long after its 30 s"
}
ctl fault drop fs 0 28 23 -1
ctl fault drop fs 0 28 123 -1
ctl fault drop fs 0 28 22 -1
ctl fault drop fs 0 28 122 -1
start=$(ms)
timeout 150 "$q" put "$tmp/mid" /g/stalled > "$tmp/stalled.out" 2>&1 &
putjob=$!
timeout 150 "$q" get /d/f "$tmp/stalled-get" > "$tmp/stalled-get.out" 2>&1
gst=$?
within_bound "get from a silent file server" "$start"
wait $putjob
st=$?
within_bound "put to a silent file server" "$start"
ctl clear
out=$(cat "$tmp/stalled.out")
[ $st = 1 ] || fail "put to a cluster that does not answer exited $st"
[[ "$out" == "quorfs: put /g/stalled: the cluster did not answer in 30 s"* ]] ||
  fail "put to a cluster that does not answer said: $out"
[ "$(printf '%s\n' "$out" | wc -l)" -le 5 ] || fail "put to a cluster that does not answer printed: $out"
"$q" ls /g | grep -q 'stalled\|quorfs-' && fail "a failed put left a file: $("$q" ls /g)"
out=$(cat "$tmp/stalled-get.out")
[ $gst = 1 ] || fail "get from a cluster that does not answer exited $gst: $out"
[[ "$out" == "quorfs: get /d/f: the cluster did not answer in 30 s"* ]] ||
  fail "get from a cluster that does not answer said: $out"
ls "$tmp" | grep -q '^stalled-get\(\.quorfs-\|$\)' && fail "a failed get left a local file: $(ls "$tmp")"
ctl fault drop cldb 0 2345 "*" -1
start=$(ms)
out=$(timeout 150 "$q" ls / 2>&1)
st=$?
within_bound "a connect to a silent cluster" "$start"
ctl clear
[ $st = 1 ] || fail "a connect to a silent cluster exited $st"
[[ "$out" == "quorfs: cannot connect to cluster testcluster ("*"): the cluster did not answer in 30 s"* ]] ||
  fail "a connect to a silent cluster said: $out"
[[ "$(last_run "$home")" == *"(time-out 30 s): "* ]] || fail "no time-out of 30 s in the trace log"
expect 0 "" -- "$q" -t 60 ls /g
[[ "$(last_run "$home")" == *"(time-out 60 s): "* ]] || fail "no time-out of 60 s in the trace log"
expect 2 "-t: the seconds are 30 to 904" -- "$q" -t 29 ls /g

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

# A secure cluster without a usable ticket of the user (none, or a garbage
# file) is used through its server ticket with no error traced; at INFO the
# trace says which ticket and why, naming the user's ticket file once.
sec="$tmp/sec"
"$bin/quor-testcluster" --home "$sec" --secure > "$tmp/sec.log" 2>&1 &
secure_pid=$!
for _ in $(seq 300); do grep -q '^cluster ready' "$tmp/sec.log" && break; sleep 0.1; done
grep -q '^cluster ready' "$tmp/sec.log" || { cat "$tmp/sec.log"; echo "FAILED: no secure cluster"; exit 1; }
echo garbage > "$tmp/garbage"
settings="$sec/hadoop/hadoop-0.20.2/conf/core-site.xml"
for level in default INFO; do
  if [ $level = INFO ]; then
    printf '<?xml version="1.0"?>\n<configuration>\n<property><name>fs.quor.trace</name><value>INFO</value></property>\n</configuration>\n' > "$settings"
  fi
  while IFS='|' read -r ticket why; do
    QUOR_HOME="$sec" QUOR_TICKETFILE_LOCATION="$ticket" expect 0 "" -- "$q" mkdir -p /s
    log=$(last_run "$sec")
    [[ "$log" != *ERROR* ]] || fail "a usable server ticket, yet an error traced: $log"
    if [ $level = INFO ]; then
      [[ "$log" == *"INFO Client"*"the ticket file $ticket $why; using the server ticket $sec/conf/quorserverticket"* ]] ||
        fail "no INFO line on the ticket used: $log"
      [ "$(grep -c "Client.*$ticket" <<< "$log")" = 1 ] || fail "the ticket file not named once: $log"
    fi
  done <<CASES
$tmp/none|does not exist
$tmp/garbage|holds no usable ticket for this cluster
CASES
done

if [ $failures -ne 0 ]; then echo "$failures failures"; exit 1; fi
echo "quorfs ok"

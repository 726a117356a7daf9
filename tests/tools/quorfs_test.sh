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
# Waits (bounded, a minute: a loaded machine is slow, never a pass condition) until a command succeeds.
wait_for() {
  local _
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.05; done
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
for _ in $(seq 1200); do grep -q '^cluster ready' "$tmp/tc.log" && break; sleep 0.1; done
grep -q '^cluster ready' "$tmp/tc.log" || { cat "$tmp/tc.log"; echo "FAILED: no cluster"; exit 1; }
export QUOR_HOME="$home"
addr=$(awk '{print $NF}' "$home/conf/quor-clusters.conf")
# ctl COMMAND: one control command, which must be answered "ok".
ctl() {
  local n
  n=$(grep -c '^ok$\|^error' "$tmp/tc.log")
  echo "$*" >&3
  for _ in $(seq 1200); do [ "$(grep -c '^ok$\|^error' "$tmp/tc.log")" -gt "$n" ] && break; sleep 0.05; done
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

# Lines the library uses only in part are named too: host specs past the
# twelfth, and a later line for a cluster already defined (its hosts are
# ignored, its options kept, as the library reads it).
twelve=$(for i in $(seq 2 12); do printf ' 127.0.0.1:%d' "$i"; done)
while IFS='|' read -r lines message; do
  printf '%b\n' "${lines//%s/$addr}" > "$tmp/drop/conf/quor-clusters.conf"
  out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1); st=$?
  [ $st = 0 ] || fail "ls with a line used in part exited $st: $out"
  [[ "$out" == *"$message"* ]] || fail "no '$message' in: $out"
done <<CASES
testcluster %s$twelve 127.0.0.1:13 127.0.0.1:14|quor-clusters.conf:1: cluster testcluster: only the first 12 host specs are used; ignored: 127.0.0.1:13 127.0.0.1:14
testcluster %s\ntestcluster 127.0.0.1:9|quor-clusters.conf:2: cluster testcluster is already defined on line 1: the hosts of this line are ignored
testcluster %s\nother 127.0.0.1:8\ntestcluster disableReplayDetection=false 127.0.0.1:9|quor-clusters.conf:3: cluster testcluster is already defined on line 1: the hosts of this line are ignored, but its options disableReplayDetection=false apply to that cluster
testcluster %s\nTestCluster kerberosEnable=false 127.0.0.1:9|quor-clusters.conf:2: cluster TestCluster is already defined on line 1: the hosts of this line are ignored; its options kerberosEnable=false are kept for the name TestCluster only, not for testcluster
CASES

# A settings file the library would ignore, or values in it that it would
# drop, are named with the file and line before the command runs. What is
# named is what happens: a malformed file's trace level is not taken.
dropsettings="$tmp/drop/hadoop/hadoop-0.20.2/conf/core-site.xml"
mkdir -p "$(dirname "$dropsettings")"
printf 'testcluster %s\n' "$addr" > "$tmp/drop/conf/quor-clusters.conf"
prop() { printf '<property><name>%s</name><value>%s</value></property>\n' "$1" "$2"; }
{ echo '<configuration>'; prop fs.quor.trace DEBUG; } > "$dropsettings"
out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1); st=$?
[ $st = 0 ] || fail "ls with a malformed settings file exited $st: $out"
[[ "$out" == *"core-site.xml:3: not well-formed XML (the element <configuration> of line 1 is not closed): the library ignores the whole settings file"* ]] ||
  fail "a malformed settings file not named: $out"
[[ "$(last_run "$tmp/drop")" != *DEBUG* ]] || fail "the malformed settings file was read after all"
{ echo '<configuration>'; prop fs.quor.trace DEBUG; echo '</configuration>'; } > "$dropsettings"
out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1)
[[ "$out" != *"core-site.xml"* ]] || fail "a good settings file named: $out"
[[ "$(last_run "$tmp/drop")" == *DEBUG* ]] || fail "the settings file's trace level was not taken"
while IFS='|' read -r key value message; do
  { echo '<configuration>'; echo; prop "$key" "$value"; echo '</configuration>'; } > "$dropsettings"
  out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1); st=$?
  [ $st = 0 ] || fail "ls with a refused setting exited $st: $out"
  [[ "$out" == *"core-site.xml:3: the setting $key $message: the library goes on without it"* ]] ||
    fail "refused setting $key $value not named: $out"
done <<'CASES'
fs.quor.rpc.timeout|5|'5' is refused (the library takes 30 to 904 seconds; quorfs's own time-out is -t)
fs.quor.rpc.timeout|905|'905' is refused (the library takes 30 to 904 seconds; quorfs's own time-out is -t)
fs.quor.rpc.timeout|abc|'abc' is refused (the library takes 30 to 904 seconds; quorfs's own time-out is -t)
fs.quor.trace|LOUD|'LOUD' is refused (a level: FATAL, ERROR, WARN, INFO or DEBUG)
fs.quor.threads|0|'0' is refused (a number above 0)
fs.quor.io.remoteonly|yes|'yes' is refused (true or false)
fs.quor.block.size||(no value) is refused (a number above 0)
CASES
for v in 30 904 '  60 '; do
  { echo '<configuration>'; prop fs.quor.rpc.timeout "$v"; echo '</configuration>'; } > "$dropsettings"
  out=$(QUOR_HOME="$tmp/drop" "$q" ls / 2>&1)
  [[ "$out" != *"is refused"* ]] || fail "fs.quor.rpc.timeout '$v' refused: $out"
done
rm -f "$dropsettings"

expect 1 "no cluster nosuch in the cluster file" -- "$q" -c nosuch ls /
expect 1 "no cluster nosuchcluster in the cluster file" -- "$q" ls quorfs://nosuchcluster/a
expect 0 "" -- "$q" mkdir -p quorfs://testcluster/d
expect 0 "" -- "$q" -c testcluster ls quorfs:///d

# The root is neither removed nor moved, and quorfs says why.
while read -r cmd flag path rest; do
  what=removed; [ "$cmd" = mv ] && what=moved
  expect 1 "$cmd $path: the root directory cannot be $what" -- "$q" $cmd $flag $path $rest
done <<'CASES'
rm -r / 
rm -- / 
rm -r /./ 
rm -r quorfs://testcluster/ 
rm -r /d/.. 
mv -- / /x
mv -- /. /x
CASES
"$q" ls /d > /dev/null || fail "the tree went with an rm of the root"
# put makes the directories above PATH, as the C API's open does; --help says so.
expect 0 "directories above PATH are made" -- "$q" --help
printf one > "$tmp/made.src"
expect 0 "" -- "$q" put "$tmp/made.src" /made/by/put
[ "$("$q" cat /made/by/put)" = one ] || fail "put into missing directories"
"$q" rm -r /made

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
[ "$("$q" get /g/new /dev/stdout | cat)" = 'new!' ] || fail "get into /dev/stdout (a pipe)"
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

# Runs at the same time each show only their own trace lines: a get held
# on its read (into a full device, so that it fails without a trace line of
# its own) while another run fails with trace lines of its own; and
# quorfs.log holds each run's lines together under its own heading.
# last_answer: the lines the last control command printed before its "ok".
last_answer() { tac "$tmp/tc.log" | awk 'NR == 1 {next} /^(ok|error)/ {exit} {print}'; }
read_arrived() { ctl counters; last_answer | grep -q '^fs 0 28 1\?22 '; }
if [ -n "$full" ]; then
  ctl reset
  ctl fault hold fs 0 28 22 1
  ctl fault hold fs 0 28 122 1
  ctl fault status 5 fs 0 28 22 -1
  ctl fault status 5 fs 0 28 122 -1
  "$q" get /g/new "$full" > "$tmp/held.out" 2>&1 &
  held=$!
  wait_for read_arrived || fail "the held get's read never arrived"
  out=$("$q" cat /g/new 2>&1 >/dev/null); st=$?
  [ $st = 1 ] || fail "cat of a failing read exited $st: $out"
  [[ "$out" == *"the library's last trace lines"* ]] || fail "the failing cat showed no trace lines: $out"
  ctl release
  wait $held
  st=$?
  ctl clear
  [ $st = 1 ] || fail "the held get into a full device exited $st: $(cat "$tmp/held.out")"
  while IFS= read -r line; do
    [[ "$line" == "  "* ]] || continue
    grep -qF -- "$line" "$tmp/held.out" && fail "the held get showed a line of the other run: $line"
  done <<< "$out"
  awk '/^== quorfs pid / {run = $4} / Read failed / && run != "" {print run}' "$home/conf/quorfs.log" | sort -u > "$tmp/runs"
  [ "$(wc -l < "$tmp/runs")" = 1 ] || fail "the failing read's lines are not under one run's heading: $(cat "$tmp/runs")"
fi

# Links and FIFOs another user planted in a directory others can write are
# neither followed nor written into, as root too (whatever the machine's
# fs.protected_* settings); one of the caller's own, or of the directory's
# owner, is. A dangling link is refused, as cp refuses it.
echo secret > "$tmp/rootfile"
chmod 0600 "$tmp/rootfile"
ln -s nothere "$tmp/dangling"
expect 1 "get $tmp/dangling: not writing through dangling symlink" -- "$q" get /g/new "$tmp/dangling"
[ ! -e "$tmp/nothere" ] || fail "get wrote through a dangling link"
expect 1 "put $tmp/dangling: No such file or directory" -- "$q" put "$tmp/dangling" /g/dangling
ln -s "$tmp/d1/nothere" "$tmp/dangling2"
expect 1 "not writing through dangling symlink" -- "$q" get /g/new "$tmp/dangling2"
if [ "$(id -u)" = 0 ] && id nobody > /dev/null 2>&1; then
  chmod 0711 "$tmp"
  as_nobody() { runuser -u nobody -- "$@"; }
  for mode in 1777 0777; do
    shared="$tmp/shared$mode"
    mkdir -m "$mode" "$shared"
    as_nobody ln -s "$tmp/rootfile" "$shared/out"
    expect 1 "get $shared/out: refusing to follow the symbolic link $shared/out of user nobody: the directory $shared is writable by others and belongs to root" -- "$q" get /g/new "$shared/out"
    # Nor does put read root's file through one: it would land on the cluster.
    as_nobody ln -s "$tmp/rootfile" "$shared/in"
    expect 1 "put $shared/in: refusing to follow the symbolic link $shared/in of user nobody" -- "$q" put "$shared/in" "/g/secret$mode"
    "$q" stat "/g/secret$mode" > /dev/null 2>&1 && fail "put read root's file through a planted link"
    as_nobody mkfifo "$shared/fifo"
    expect 1 "get $shared/fifo: refusing to write into the FIFO $shared/fifo of user nobody" -- timeout 60 "$q" get /g/new "$shared/fifo"
    # A link of ours there leading to a link of nobody's: the second one is
    # refused as well.
    ln -s "$shared/out" "$shared/mine"
    expect 1 "get $shared/mine: refusing to follow the symbolic link $shared/out of user nobody" -- "$q" get /g/new "$shared/mine"
    echo old > "$tmp/target"
    ln -sfn "$tmp/target" "$shared/mine"
    expect 0 "" -- "$q" get /g/new "$shared/mine"
    [ "$(cat "$tmp/target")" = 'new!' ] || fail "get did not follow its own link in $shared"
  done
  [ "$(cat "$tmp/rootfile")" = secret ] || fail "a planted link sent the file into $tmp/rootfile"
  # A directory of nobody's own: its owner's links and FIFOs are used.
  owned="$tmp/owned"
  mkdir -m 1777 "$owned"
  chown nobody "$owned"
  echo old > "$tmp/target2"
  as_nobody ln -s "$tmp/target2" "$owned/out"
  expect 0 "" -- "$q" get /g/new "$owned/out"
  [ "$(cat "$tmp/target2")" = 'new!' ] || fail "get did not follow the directory owner's link"
  as_nobody mkfifo "$owned/fifo"
  timeout 60 cat "$owned/fifo" > "$tmp/fromfifo2" &
  reader=$!
  expect 0 "" -- "$q" get /g/new "$owned/fifo"
  wait $reader
  [ "$(cat "$tmp/fromfifo2")" = 'new!' ] || fail "the directory owner's FIFO got: $(cat "$tmp/fromfifo2")"
  chmod 0700 "$tmp"
else
  echo "note: not root (or no user nobody): links and FIFOs of another user not tried"
fi

# An interrupted get (its reads held) removes its temporary and leaves LOCAL;
# an interrupted put -f (its writes held) removes its remote temporary and
# leaves the old file. Job control, so that the jobs take SIGINT. The faults
# go before the held replies are let out, or new ones would be held again.
head -c 4000000 /dev/urandom > "$tmp/mid"
expect 0 "" -- "$q" put "$tmp/mid" /g/mid
echo keep > "$tmp/keep2"
ctl fault hold fs 0 28 22 -1
ctl fault hold fs 0 28 122 -1
# end_held: the interrupted $job's status in $st, once it ended and the
# faults were cleared and the held replies let out.
end_held() {
  wait $job
  st=$?
  ctl clear
  ctl release
}
set -m
"$q" get /g/mid "$tmp/keep2" > "$tmp/int.out" 2>&1 &
job=$!
wait_for compgen -G "$tmp/keep2.quorfs-*" > /dev/null || fail "get made no temporary"
# Every thread, the library's too, holds SIGINT and SIGTERM off but the one
# of quorfs's that waits for them (while it waits, the kernel shows them
# open for it alone), so none can end quorfs past its clean-up: at most one
# thread shows them open.
threads=0 open=""
for t in /proc/$job/task/*; do
  blk=$(awk '/^SigBlk:/ {print $2}' "$t/status")
  (( (16#$blk & 16#4002) == 16#4002 )) || open="$open ${t##*/}:$blk"
  threads=$((threads + 1))
done
[ $threads -gt 2 ] || fail "quorfs runs only $threads threads while the library works"
[ "$(wc -w <<< "$open")" -le 1 ] || fail "threads of quorfs open to SIGINT or SIGTERM (thread:mask):$open"
kill -INT $job
end_held
set +m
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
says_waiting() { grep -q "^quorfs: interrupted; waiting for the cluster to remove the partial copy /g/new.quorfs-.* (interrupt again to end at once and leave it there)$" "$tmp/int.out"; }
wait_for says_waiting || fail "an interrupted put did not say that it waits: $(cat "$tmp/int.out")"
kill -0 $job 2>/dev/null || fail "an interrupted put ended before its clean-up"
ctl clear
ctl release
wait $job
st=$?
[ $st = 143 ] || fail "an interrupted put exited $st: $(cat "$tmp/int.out")"
grep -q '^quorfs: interrupted$' "$tmp/int.out" || fail "an interrupted put said: $(cat "$tmp/int.out")"
"$q" ls /g | grep -q 'quorfs-' && fail "an interrupted put left its remote temporary"
[ "$("$q" cat /g/new)" = 'new!' ] || fail "an interrupted put -f changed the old file"
# A second signal while it waits ends quorfs at once and says what is left.
ctl fault hold fs 0 28 23 -1
ctl fault hold fs 0 28 123 -1
set -m
"$q" put -f "$tmp/mid" /g/new > "$tmp/int.out" 2>&1 &
job=$!
wait_for has_remote_temp || fail "put made no remote temporary"
kill -INT $job
wait_for says_waiting || fail "an interrupted put did not say that it waits: $(cat "$tmp/int.out")"
kill -INT $job
end_held
[ $st = 130 ] || fail "a put interrupted twice exited $st: $(cat "$tmp/int.out")"
grep -q '^quorfs: interrupted; the partial copy /g/new.quorfs-.* is left on the cluster$' "$tmp/int.out" ||
  fail "a put interrupted twice said: $(cat "$tmp/int.out")"
left=$("$q" ls /g | grep '^new\.quorfs-') || fail "a put interrupted twice left no partial copy"
[ -z "$left" ] || "$q" rm "/g/$left" || fail "the partial copy /g/$left cannot be removed"
# An interrupted get into a file it writes in place (one with other links)
# leaves it partial, as cp does, and says so.
echo old > "$tmp/in1"
ln "$tmp/in1" "$tmp/in2"
ctl fault hold fs 0 28 22 -1
ctl fault hold fs 0 28 122 -1
"$q" get /g/mid "$tmp/in1" > "$tmp/int.out" 2>&1 &
job=$!
emptied() { [ ! -s "$tmp/in1" ]; }
wait_for emptied || fail "get did not open the hard-linked file"
kill -INT $job
end_held
set +m
[ $st = 130 ] || fail "an interrupted get in place exited $st: $(cat "$tmp/int.out")"
grep -q "^quorfs: interrupted; $tmp/in1 is left partial: it is written in place (a link's target or a file with other links), as cp does$" "$tmp/int.out" ||
  fail "an interrupted get in place said: $(cat "$tmp/int.out")"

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
for _ in $(seq 1200); do grep -q '^cluster ready' "$tmp/sec.log" && break; sleep 0.1; done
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

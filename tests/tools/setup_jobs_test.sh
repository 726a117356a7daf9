#!/usr/bin/env bash
# The set-up scripts run QUOR_JOBS jobs at once, every core when it is not
# set, and refuse a value that is no number of jobs before doing anything:
# scripts/build.sh, scripts/test.sh (its three builds and three test runs)
# and scripts/demo.sh (its build). They run from a scratch copy of scripts/
# with stand-ins for cmake, ctest and nproc that record their calls, and a
# setup.sh that installs nothing.
#   setup_jobs_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$src"/scripts/*.sh "$tmp/tree/scripts/"
printf '#!/usr/bin/env bash\necho setup >> "%s/calls"\n' "$tmp" > "$tmp/tree/scripts/setup.sh"
# `cmake --build` fails when FAIL_BUILD is set, so the demo stops after its
# build instead of starting programs that were never built.
for tool in cmake ctest; do
  cat > "$tmp/bin/$tool" <<TOOL
#!/usr/bin/env bash
echo "$tool \$*" >> "$tmp/calls"
if [ "\$1" = --build ] && [ -n "\${FAIL_BUILD:-}" ]; then exit 1; fi
exit 0
TOOL
done
printf '#!/bin/sh\necho 7\n' > "$tmp/bin/nproc"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH"
unset QUOR_JOBS FAIL_BUILD

fail() { echo "FAILED: $1"; echo "-- calls:"; cat "$tmp/calls" 2>/dev/null || true; exit 1; }
run() {  # run SCRIPT ARGS... (environment as given), the calls afresh
  rm -f "$tmp/calls" "$tmp/out"
  bash "$tmp/tree/scripts/$@" > "$tmp/out" 2>&1
}
# expect_jobs N COUNT: COUNT build or test calls, every one with -jN.
expect_jobs() {
  local n=$1 count=$2 all with
  all=$(grep -cE '^(cmake --build|ctest) ' "$tmp/calls" || true)
  with=$(grep -cE "^(cmake --build|ctest) .* -j$1( |\$)" "$tmp/calls" || true)
  [ "$all" = "$count" ] && [ "$with" = "$count" ] || fail "$count calls with -j$n expected"
}

run build.sh release || fail "build.sh release: $(cat "$tmp/out")"
expect_jobs 7 1
QUOR_JOBS=3 run build.sh asan quorfs quorticket || fail "build.sh asan: $(cat "$tmp/out")"
expect_jobs 3 1
grep -qx 'cmake --build build/asan -j3 --target quorfs quorticket' "$tmp/calls" || fail "build.sh with targets"

run test.sh || fail "test.sh: $(cat "$tmp/out")"
expect_jobs 7 6
QUOR_JOBS=3 run test.sh || fail "test.sh with QUOR_JOBS=3: $(cat "$tmp/out")"
expect_jobs 3 6

QUOR_JOBS=2 FAIL_BUILD=1 run demo.sh && fail "the demo went on after a failed build"
grep -q 'the build failed' "$tmp/out" || fail "demo.sh: $(cat "$tmp/out")"
expect_jobs 2 1
FAIL_BUILD=1 run demo.sh && fail "the demo went on after a failed build"
expect_jobs 7 1

for bad in 0 -2 abc "4 --version" 10000; do
  for script in build.sh test.sh demo.sh; do
    rc=0
    QUOR_JOBS=$bad run "$script" release || rc=$?
    [ "$rc" = 2 ] || fail "$script with QUOR_JOBS='$bad' ended with $rc"
    grep -qF "QUOR_JOBS must be a number of jobs from 1 to 9999, not '$bad'" "$tmp/out" ||
      fail "$script with QUOR_JOBS='$bad' said: $(cat "$tmp/out")"
    [ ! -s "$tmp/calls" ] || fail "$script with QUOR_JOBS='$bad' ran something"
  done
done
echo "QUOR_JOBS ok"

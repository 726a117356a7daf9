#!/usr/bin/env bash
# Prints how many jobs the build and test scripts run at once: QUOR_JOBS, or
# every core when it is unset or empty. A compiler process can need over a
# gigabyte, so a small machine sets fewer.
set -euo pipefail
jobs=${QUOR_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "QUOR_JOBS must be a number of jobs from 1 to 9999, not '$jobs'" >&2
  exit 2
fi
echo "$jobs"

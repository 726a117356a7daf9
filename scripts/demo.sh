#!/usr/bin/env bash
# Sets up, builds and runs the demo of what the library does so far.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release >/dev/null
exec build/release/bin/quordemo "$@"

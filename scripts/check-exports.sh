#!/usr/bin/env bash
# Fails when the shared library exports anything but the JNI natives, the C
# API and the few names exported on purpose.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' |
  grep -v -E '^(Java_|JNI_OnLoad$|JNI_OnUnload$|hdfs|getQuorBuildVersion$|getQuorBuildVersionId$|security_logLevel$|spoofUserName$|spoofGroupName$)' || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols in $lib:"
  echo "$bad" | head -50
  exit 1
fi
# The host program reads the spoofed user and group that initSpoofedUser set.
for name in spoofUserName spoofGroupName; do
  if ! nm -D --defined-only "$lib" | awk '{print $3}' | grep -qx "$name"; then
    echo "$name is not exported by $lib"
    exit 1
  fi
done
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"

#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a small C program
# against it the way a user would: cc prog.c $(pkg-config --cflags --libs
# quorclient). The program must compile as plain C, link without any JVM
# library, and run.
set -euo pipefail
build=$1
cc=${2:-cc}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pc=$(find "$tmp/prefix" -name quorclient.pc | head -1)
[ -n "$pc" ] || { echo "no quorclient.pc installed"; exit 1; }
[ -f "$tmp/prefix/include/quor/hdfs.h" ] || { echo "no include/quor/hdfs.h installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
flags=$(pkg-config --define-variable=prefix="$tmp/prefix" --cflags --libs quorclient)
cat >"$tmp/prog.c" <<'C'
#include <errno.h>
#include <stdio.h>
#include <hdfs.h>

int main(void) {
  hdfsBuilder *a = hdfsNewBuilder();
  struct hdfsBuilder *b = a;
  hdfsFileInfo *info = NULL;
  struct hdfsReadStatistics *stats = NULL;
  (void)info;
  (void)stats;
  if (!b) return 1;
  hdfsBuilderSetNameNode(b, "default");
  hdfsFreeBuilder(b);
  errno = 0;
  if (hdfsSetReplication(NULL, "/x", 3) != -1 || errno != EOPNOTSUPP) return 2;
  if (hdfsDisconnect(NULL) != -1 || errno != EINVAL) return 3;
  printf("ok\n");
  return 0;
}
C
"$cc" -std=c99 -Wall -Wextra -Werror -o "$tmp/prog" "$tmp/prog.c" $flags
if readelf -d "$tmp/prog" | grep -i 'NEEDED.*jvm'; then echo "links a JVM library"; exit 1; fi
libdir=$(pkg-config --define-variable=prefix="$tmp/prefix" --variable=libdir quorclient)
out=$(LD_LIBRARY_PATH="$libdir" "$tmp/prog")
[ "$out" = ok ] || { echo "program said: $out"; exit 1; }
echo "install tree ok"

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
# The file must find its own prefix: no --define-variable.
flags=$(pkg-config --cflags --libs quorclient)
[[ "$flags" == *"-I$tmp/prefix/lib/pkgconfig/../../include"* || "$flags" == *"-I$tmp/prefix/include"* ]] ||
  { echo "pkg-config gives $flags"; exit 1; }
cat >"$tmp/prog.c" <<'C'
#include <errno.h>
#include <stdio.h>
#include <quor/hdfs.h>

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
libdir=$(pkg-config --variable=libdir quorclient)
out=$(LD_LIBRARY_PATH="$libdir" "$tmp/prog")
[ "$out" = ok ] || { echo "program said: $out"; exit 1; }
# The installed programs find the library beside them.
"$tmp/prefix/bin/quorfs" --help | grep -q "^usage: quorfs" || { echo "installed quorfs does not run"; exit 1; }
for p in quor-testcluster quorticket rpcpeer; do
  [ -x "$tmp/prefix/bin/$p" ] || { echo "no bin/$p installed"; exit 1; }
done
echo "install tree ok"

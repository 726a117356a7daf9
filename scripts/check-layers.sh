#!/usr/bin/env bash
# Fails when an include in the client's folders goes against the layers:
# the file client (the top folder) uses none of the folders below it, table/
# uses the file client, bulkload/ the table client, and the two front ends,
# jni/ and libhdfs/, use the clients but not each other. Nothing else under
# fs/ or baseutils/ includes the client.
set -euo pipefail
root=${1:-$(dirname "$0")/..}
cd "$root"
dir=fs/client/fileclient/cc
layer_of() {  # the folder of a path below $dir: top, table, bulkload, jni, libhdfs
  local rel=${1#"$dir"/}
  case $rel in */*) echo "${rel%%/*}" ;; *) echo top ;; esac
}
allowed() {  # allowed FROM TO
  case "$1:$2" in
    top:top) return 0 ;;
    table:top | table:table) return 0 ;;
    bulkload:top | bulkload:table | bulkload:bulkload) return 0 ;;
    jni:top | jni:table | jni:bulkload | jni:jni) return 0 ;;
    libhdfs:top | libhdfs:table | libhdfs:bulkload | libhdfs:libhdfs) return 0 ;;
  esac
  return 1
}
bad=0
while IFS= read -r f; do
  from=$(layer_of "$f")
  while IFS= read -r inc; do
    to=$(layer_of "$inc")
    if ! allowed "$from" "$to"; then
      echo "$f includes $inc: $from/ may not use $to/"
      bad=1
    fi
  done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\('"$dir"'/[^"]*\)".*|\1|p' "$f")
done < <(find "$dir" -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) | sort)
while IFS= read -r f; do
  case $f in "$dir"/*) continue ;; esac
  if grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"fs/client/' "$f"; then
    echo "$f includes the client: only the client's own folders and the programs above the library may"
    bad=1
  fi
done < <(find fs baseutils -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) | sort)
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layers ok"

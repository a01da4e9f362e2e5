#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (not part of the regular build):
#   fuzz/build.sh OUT_DIR      then   OUT_DIR/conf_fuzz -max_total_time=60
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/obj"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer-no-link,address,undefined -I"$root")
objs=()
for src in file_get_key_value file_set_key_value file_line_key_match str_trim_space str_sep \
           error_log_set; do
  clang++ "${flags[@]}" -DVMODULE="\"$src\"" -c "$root/lib/$src.cpp" -o "$out/obj/$src.o"
  objs+=("$out/obj/$src.o")
done
clang++ "${flags[@]}" -fsanitize=fuzzer -DVMODULE='"conf_fuzz"' "$root/fuzz/conf_fuzz.cpp" "${objs[@]}" \
  -o "$out/conf_fuzz"

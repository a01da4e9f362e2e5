#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan (not part of the
# regular build):  fuzz/build.sh OUT_DIR   then   OUT_DIR/conf_fuzz -max_total_time=60 CORPUS_DIR
# with absolute paths for the corpus (a target may change its working
# directory). .ci/run replays fuzz/corpus/TARGET and fuzzes each for 20 s.
# The product's sources (all but main.cpp) go into one archive; a target's
# own definitions (the recorder's stand-ins for command execution) take the
# place of the archive's members that define the same routines.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out/obj"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -D_FILE_OFFSET_BITS=64 -I"$root")

compile() { # SOURCE OBJECT
  local name
  name=$(basename "$1" .cpp)
  if [ ! "$2" -nt "$1" ]; then
    clang++ "${flags[@]}" -DVMODULE="\"$name\"" -c "$1" -o "$2"
  fi
}
export -f compile
export flags_string="${flags[*]}"

objs=()
pairs=()
for src in "$root"/lib/*.cpp "$root"/core/*.cpp "$root"/checks/*.cpp "$root"/flash/*.cpp "$root"/bootvol/*.cpp "$root"/updater/*.cpp; do
  [ "$(basename "$src")" = main.cpp ] && continue
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  objs+=("$obj")
  pairs+=("$src" "$obj")
done
printf '%s\n' "${pairs[@]}" | xargs -P "$(nproc)" -n 2 bash -c 'flags=($flags_string); compile "$0" "$1"'
rm -f "$out/product.a"
ar rcs "$out/product.a" "${objs[@]}"
compile "$root/fuzz/recorder.cpp" "$out/obj/recorder.o"

for target in conf checksum_list fis sfdisk mounts version; do
  compile "$root/fuzz/${target}_fuzz.cpp" "$out/obj/${target}_fuzz.o"
  clang++ "${flags[@]}" -fsanitize=fuzzer "$out/obj/${target}_fuzz.o" "$out/obj/recorder.o" \
    -Wl,--start-group "$out/product.a" -Wl,--end-group -o "$out/${target}_fuzz"
done

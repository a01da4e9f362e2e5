#!/usr/bin/env bash
# Fails when a file of the product includes a header of a layer above its own,
# or starts a shell anywhere but in the command runner (core/execute.cpp).
# Layers, lowest first: lib <- core <- {checks, flash} <- bootvol <- updater.
# checks and flash sit side by side and do not include each other.
# Usage: check_layers.sh SOURCE_DIR
set -uo pipefail
root=${1:?source directory}

allowed() {
  case $1 in
    lib) echo "lib" ;;
    core) echo "lib core" ;;
    checks) echo "lib core checks" ;;
    flash) echo "lib core flash" ;;
    bootvol) echo "lib core checks flash bootvol" ;;
    updater) echo "lib core checks flash bootvol updater" ;;
  esac
}

bad=0
checked=0
for layer in lib core checks flash bootvol updater; do
  ok=" $(allowed "$layer") "
  while IFS= read -r file; do
    checked=$((checked + 1))
    while IFS= read -r included; do
      if [[ $ok != *" $included "* ]]; then
        echo "${file#"$root"/}: includes \"$included/...\" from a layer above $layer"
        bad=$((bad + 1))
      fi
    done < <(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\)/.*|\1|p' "$file")
  done < <(find "$root/$layer" -maxdepth 1 -name '*.cpp' -o -maxdepth 1 -name '*.h')
done

# The support library starts programs without a shell; everything above it
# goes through the runner.
while IFS= read -r hit; do
  echo "$hit: a shell outside the command runner"
  bad=$((bad + 1))
done < <(cd "$root" && grep -nE '(^|[^A-Za-z_])(std::)?(system|popen)[[:space:]]*\(' \
           core/*.cpp checks/*.cpp flash/*.cpp bootvol/*.cpp updater/*.cpp | grep -v '^core/execute\.cpp:')

if [ "$checked" -eq 0 ]; then
  echo "no source files found below $root"
  exit 1
fi
echo "$checked files checked, $bad upward includes or shells outside the runner"
[ "$bad" -eq 0 ]

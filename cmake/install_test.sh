#!/bin/sh
# Installs the build in BUILD_DIR into a scratch prefix and checks that the
# program lands in bin/ there and runs: cmake/install_test.sh BUILD_DIR
# cmake --install rewrites the build's install_manifest.txt; it is put back
# as it was (or removed when there was none), so that it still lists the
# files of a real install.
set -eu
build=$1
scratch=$(mktemp -d)
prefix="$scratch/prefix"
manifest="$build/install_manifest.txt"
saved="$scratch/install_manifest.txt"
if [ -e "$manifest" ]; then cp -p "$manifest" "$saved"; fi
restore() {
  if [ -e "$saved" ]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT
trap 'exit 1' HUP INT TERM
cmake --install "$build" --prefix "$prefix" >/dev/null
program="$prefix/bin/tessaline-watch"
if [ ! -x "$program" ]; then
  echo "cmake --install did not install $program" >&2
  exit 1
fi
out=$("$program" version)
case $out in
  "tessaline-watch "*) ;;
  *) echo "unexpected output of $program version: $out" >&2; exit 1 ;;
esac
echo "$out"

#!/bin/sh
# Installs the build in BUILD_DIR into a scratch prefix and checks that the
# program lands in bin/ there and runs: cmake/install_test.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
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

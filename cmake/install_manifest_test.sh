#!/bin/sh
# Runs the install test on the build in BUILD_DIR once without an
# install_manifest.txt there and once with one, and checks that it leaves
# the manifest as it found it: cmake/install_manifest_test.sh BUILD_DIR
set -eu
build=$1
here=$(dirname "$0")
manifest="$build/install_manifest.txt"
scratch=$(mktemp -d)
saved="$scratch/saved"
expected="$scratch/expected"
if [ -e "$manifest" ]; then cp -p "$manifest" "$saved"; fi
restore() {
  if [ -e "$saved" ]; then mv -f "$saved" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$scratch"
}
trap restore EXIT
trap 'exit 1' HUP INT TERM
failed=0
for case in absent present; do
  rm -f "$manifest" "$expected"
  if [ "$case" = present ]; then
    printf '/usr/local/bin/tessaline-watch' >"$expected"
    cp "$expected" "$manifest"
  fi
  "$here/install_test.sh" "$build" >/dev/null
  if [ "$case" = absent ] && [ -e "$manifest" ]; then
    echo "the install test left $manifest where there was none" >&2
    failed=1
  elif [ "$case" = present ] && ! cmp -s "$expected" "$manifest"; then
    echo "the install test changed $manifest" >&2
    failed=1
  fi
done
exit "$failed"

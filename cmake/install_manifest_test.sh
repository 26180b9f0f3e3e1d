#!/bin/sh
# Runs the install test on the build in BUILD_DIR and checks that it leaves
# the build's install_manifest.txt as it found it, absent or with the same
# lines: cmake/install_manifest_test.sh BUILD_DIR
set -eu
build=$1
manifest="$build/install_manifest.txt"
state() { if [ -e "$manifest" ]; then cat "$manifest"; else echo "(no manifest)"; fi; }
before=$(state)
"$(dirname "$0")/install_test.sh" "$build" >/dev/null
if [ "$(state)" != "$before" ]; then
  echo "the install test changed $manifest" >&2
  exit 1
fi

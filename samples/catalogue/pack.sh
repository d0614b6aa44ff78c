#!/usr/bin/env bash
# Packs the build-mode layout of the sample catalogue into a zip for the database-build start
# mode:  pack.sh <output.zip>   (default: catalogue.zip beside this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/catalogue.zip}
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
mkdir -p "$(dirname "$out")"
rm -f "$out"
cd "$here/build"
cmake -E tar cf "$out" --format=zip -- *.txt
echo "$out"

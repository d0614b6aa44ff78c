#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" run
echo "The main program is not built yet; only the libraries and their tests are."

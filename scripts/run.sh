#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the main program with its console
# package on the machine folder named by VELMORA_MACHINE (default ~/.local/share/velmora/machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" run
exec "$top/build/bin/Program/Kelvane.exe" "$@"

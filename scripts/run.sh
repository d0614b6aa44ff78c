#!/usr/bin/env bash
# The main job: installs what is missing, builds, builds the sample catalogue with the
# database-build start mode (which prints what the catalogue holds), installs one sample
# program once (an older version than the catalogue's), then runs the main program
# with its console package on the machine folder named by VELMORA_MACHINE (default
# ~/.local/share/velmora/machine).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh" run
program="$top/build/bin/Program/Kelvane.exe"
# The update-agent stand-in, with sample updates when the machine has none.
"$top/build/bin/Program/UpdateAgentSetup.exe" "$top/samples/updateagent/updates.txt"

# The program sees the host's root as drive Z:.
zip=$("$top/samples/catalogue/pack.sh" "$top/build/catalogue/catalogue.zip")
"$program" -starttype:InitDB -filepath:"Z:${zip//\//\\}" -dbversion:1
# One sample program at an older version than the catalogue's, installed once into the
# machine, so that the console package lists it with the newer version the catalogue offers.
machine=${VELMORA_MACHINE:-$HOME/.local/share/velmora/machine}
if [ ! -e "$machine/drive_c/Program Files/Ambervale Browser/ambervale.exe" ]; then
    "$top/build/bin/Installers/AmbervaleBrowserSetup-3.1.0.exe"
fi
exec "$program" "$@"

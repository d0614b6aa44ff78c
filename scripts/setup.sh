#!/usr/bin/env bash
# Installs the Debian packages the project needs (when missing), then configures and builds.
#   scripts/setup.sh run    release build in build/          (the main job)
#   scripts/setup.sh test   sanitized clang build in build-test/ (the test suite)
set -euo pipefail
mode=${1:-run}
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
          liblua5.1-0-dev libsqlcipher-dev zlib1g-dev libminizip-dev libssl-dev
          libcurl4-openssl-dev libpugixml-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang-format zip unzip curl python3-pyftpdlib openssl nlohmann-json3-dev libpng-dev
          libjpeg62-turbo-dev libgif-dev python3 ccache)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

jobs=${VELMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
# A compiler cache, when the machine has one, makes rebuilds of several trees cheap.
# Paths under the checkout are hashed relative to it, so a fresh clone elsewhere on the machine
# reuses what another checkout built.
launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
fi
case "$mode" in
    run)
        cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
        cmake --build "$top/build" -j "$jobs"
        ;;
    test)
        CC=clang CXX=clang++ cmake -S "$top" -B "$top/build-test" -G Ninja \
            -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_FUZZ=ON "${launcher[@]}"
        cmake --build "$top/build-test" -j "$jobs"
        ;;
    *)
        echo "usage: $0 run|test" >&2
        exit 2
        ;;
esac

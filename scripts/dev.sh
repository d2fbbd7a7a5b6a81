#!/usr/bin/env bash
# Set-up, build, run and test on a Debian machine.
#   scripts/dev.sh run    install what is missing, build, start the program
#   scripts/dev.sh test   install what is missing, build, run every test
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${OSTREL_BUILD_DIR:-$root/build}"

packages=(g++ cmake ninja-build pkg-config qt6-base-dev libbearssl-dev zlib1g-dev
          libsodium-dev libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev
          rapidjson-dev libcurl4-openssl-dev nginx-light openssl python3
          gnome-keyring dbus dbus-x11 ca-certificates)

install_missing() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

configure_and_build() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$build"
}

case "${1:-}" in
run)
    install_missing
    configure_and_build
    exec "$build/src/ostrel-scrivet"
    ;;
test)
    install_missing
    configure_and_build
    cd "$build"
    ctest --output-on-failure -j "$(nproc)"
    ;;
*)
    echo "usage: scripts/dev.sh run|test" >&2
    exit 2
    ;;
esac

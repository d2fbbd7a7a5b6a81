#!/usr/bin/env bash
# Set-up, build, run, install and test on a Debian machine.
#   scripts/dev.sh run              install what is missing, build, start the program
#   scripts/dev.sh install [PREFIX] install what is missing, build, install the program for
#                                   everyday use under PREFIX (default ~/.local)
#   scripts/dev.sh test             install what is missing, build, run every test
#   scripts/dev.sh package          install what is missing, build the Debian package
#                                   ostrel-scrivet_<version>_<arch>.deb in build-package/
#   scripts/dev.sh package-test     build the package, then install, run and purge it on a
#                                   clean Debian 12 made by debootstrap (as root; needs the
#                                   Debian mirror)
#   scripts/dev.sh deps             only install what is missing
# Further arguments after "run", "test", "package" and "package-test" go to cmake's configure step
# (e.g. -DCMAKE_COMPILE_WARNING_AS_ERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="${OSTREL_BUILD_DIR:-$root/build}"
# The package is built in a tree of its own: its programs look for their resources under /usr.
package_build="${OSTREL_PACKAGE_BUILD_DIR:-$root/build-package}"

packages=(g++ cmake ninja-build pkg-config qt6-base-dev libbearssl-dev zlib1g-dev
          libsodium-dev libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev
          rapidjson-dev libcurl4-openssl-dev nginx-light openssl python3
          gnome-keyring dbus dbus-x11 ca-certificates
          xvfb xdotool imagemagick desktop-file-utils appstream scdoc man-db
          dpkg-dev debootstrap at-spi2-core python3-pyatspi)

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

# A compiler cache, where one is installed, makes rebuilds of other trees (the package's, a
# fresh clone's) cheap.
launcher=()
command -v ccache >/dev/null 2>&1 &&
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

configure_and_build() {
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@"
    cmake --build "$build"
}

command="${1:-}"
[ $# -gt 0 ] && shift
case "$command" in
deps)
    install_missing
    ;;
run)
    install_missing
    configure_and_build "$@"
    exec "$build/src/ostrel-scrivet"
    ;;
install)
    prefix="${1:-$HOME/.local}"
    install_missing
    configure_and_build
    cmake --install "$build" --prefix "$prefix"
    # Menus and docks read these caches; a missing tool only means they notice later.
    command -v update-desktop-database >/dev/null 2>&1 &&
        update-desktop-database -q "$prefix/share/applications" || true
    command -v gtk-update-icon-cache >/dev/null 2>&1 &&
        gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true
    echo "Installed: $prefix/bin/ostrel-scrivet (menu entry: Ostrel Scrivet)"
    ;;
package|package-test)
    install_missing
    cmake -S "$root" -B "$package_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_INSTALL_PREFIX=/usr -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF "${launcher[@]}" "$@"
    cmake --build "$package_build"
    rm -f "$package_build"/ostrel-scrivet_*.deb
    (cd "$package_build" && cpack -G DEB)
    deb=$(ls "$package_build"/ostrel-scrivet_*.deb)
    echo "Package: $deb (install with: sudo apt-get install $deb)"
    if [ "$command" = package-test ]; then
        # The clean system's base is kept beside the package, so later runs skip debootstrap.
        sh "$root/tests/package_test.sh" "$deb" "$package_build/debian-base"
    fi
    ;;
test)
    install_missing
    configure_and_build "$@"
    cd "$build"
    ctest --output-on-failure -j "$(nproc)"
    ;;
*)
    echo "usage: scripts/dev.sh run|install [PREFIX]|test|package|package-test|deps" >&2
    exit 2
    ;;
esac

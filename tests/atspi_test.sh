#!/bin/sh
# The program as a screen reader meets it: started on a virtual X server with the
# accessibility bus of a private D-Bus session, its window and preferences are read over
# AT-SPI (tests/atspi_test.py) and their controls' names and roles checked and printed.
# Without the tools it is skipped (exit status 77), told why.
#   atspi_test.sh PROGRAM
set -eu
program="$1"
here=$(dirname "$0")
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in Xvfb dbus-run-session; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed"
# Debian's Python, which has the AT-SPI bindings (another python3 may come first in PATH).
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed"

run=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-atspi.XXXXXX")
trap 'rm -rf "$run"' EXIT
trap 'exit 130' INT TERM
chmod 700 "$run"
mkdir -p "$run/config" "$run/data" "$run/cache"
HOME="$run" XDG_RUNTIME_DIR="$run" XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" \
    XDG_CACHE_HOME="$run/cache"
export HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS WAYLAND_DISPLAY XAUTHORITY
dbus-run-session -- /usr/bin/python3 "$here/atspi_test.py" "$program"

#!/bin/sh
# cmake --install into a throw-away prefix: the program, its resources, a valid desktop
# entry that names the installed program, and the icon at every size it claims.
#   install_test.sh BUILD_DIR
set -eu
build="$1"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/ostrel-scrivet" ] || fail "no program in bin"
[ -s "$prefix/share/ostrel-scrivet/cacert.pem" ] || fail "no trust anchors"
grep -q "BEGIN CERTIFICATE" "$prefix/share/ostrel-scrivet/cacert.pem" || fail "cacert.pem holds no certificate"
entry="$prefix/share/applications/ostrel-scrivet.desktop"
[ -f "$entry" ] || fail "no desktop entry"
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
fi
grep -qx "Exec=\"$prefix/bin/ostrel-scrivet\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec "$entry")"
grep -qx "Icon=ostrel-scrivet" "$entry" || fail "the entry names another icon"
svg="$prefix/share/icons/hicolor/scalable/apps/ostrel-scrivet.svg"
grep -q "<svg" "$svg" || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/ostrel-scrivet.png"
    [ -f "$png" ] || fail "no ${size}x${size} icon"
    # Width and height from the PNG header must match the folder it sits in.
    dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "bad")' "$png")
    [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
done
echo "installed layout ok"

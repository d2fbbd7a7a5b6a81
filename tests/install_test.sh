#!/bin/sh
# cmake --install into a throw-away prefix: the program, its resources, a valid desktop
# entry that names the installed program, the icon at every size it claims, and metainfo
# that software centres accept, all under the one application id.
#   install_test.sh BUILD_DIR SOURCE_DIR APP_ID
set -eu
build="$1"
source="$2"
id="$3"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"
[ -x "$prefix/bin/ostrel-scrivet" ] || fail "no program in bin"
[ -s "$prefix/share/ostrel-scrivet/cacert.pem" ] || fail "no trust anchors"
grep -q "BEGIN CERTIFICATE" "$prefix/share/ostrel-scrivet/cacert.pem" || fail "cacert.pem holds no certificate"
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no desktop entry $id.desktop"
command -v desktop-file-validate >/dev/null 2>&1 || fail "desktop-file-validate is not installed (desktop-file-utils)"
echo "desktop-file-validate $id.desktop:"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects the entry"
grep -qx "Exec=\"$prefix/bin/ostrel-scrivet\"" "$entry" || fail "Exec does not name the installed program: $(grep ^Exec "$entry")"
grep -qx "Icon=$id" "$entry" || fail "the entry names another icon: $(grep ^Icon "$entry")"
svg="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
grep -q "<svg" "$svg" || fail "no scalable icon"
for size in 16 24 32 48 64 128 256; do
    png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
    [ -f "$png" ] || fail "no ${size}x${size} icon"
    # Width and height from the PNG header must match the folder it sits in.
    dims=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]) if d[:8]==b"\x89PNG\r\n\x1a\n" else "bad")' "$png")
    [ "$dims" = "${size}x${size}" ] || fail "$png is $dims"
done
for page in ostrel-check ostrel-scrivet; do
    gzip -t "$prefix/share/man/man1/$page.1.gz" 2>/dev/null || fail "no manual page $page(1)"
done

# The metainfo: valid for software centres. Without the network: the screenshots' published
# address is not reachable from a build machine (and need not be before a release); what
# stands behind it is checked below against the files that get published.
metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no metainfo $id.metainfo.xml"
command -v appstreamcli >/dev/null 2>&1 || fail "appstreamcli is not installed (appstream)"
echo "appstreamcli validate --no-net $id.metainfo.xml:"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
# The id, launcher, icon and programs it names are the ones installed; every screenshot it
# shows is one kept for publishing.
python3 - "$metainfo" "$id" "$prefix" "$source/resources/screenshots" <<'PY' || fail "the metainfo does not match what was installed"
import os, sys, xml.etree.ElementTree as ET
path, id, prefix, shots = sys.argv[1:]
root = ET.parse(path).getroot()
bad = []
def need(ok, why):
    if not ok:
        bad.append(why)
need(root.findtext("id") == id, "id is %r" % root.findtext("id"))
launch = [l.text for l in root.findall("launchable") if l.get("type") == "desktop-id"]
need(launch == [id + ".desktop"], "launchable is %r" % launch)
need(os.path.isfile(os.path.join(prefix, "share/applications", launch[0] if launch else "-")), "no launchable entry")
need(root.findtext("icon") == id, "icon is %r" % root.findtext("icon"))
binaries = [b.text for b in root.findall("provides/binary")]
need(sorted(binaries) == ["ostrel-check", "ostrel-scrivet"], "provides %r" % binaries)
for b in binaries:
    need(os.access(os.path.join(prefix, "bin", b), os.X_OK), "no installed %s" % b)
images = [i.text for i in root.findall("screenshots/screenshot/image")]
need(images, "no screenshots")
for url in images:
    name = url.rsplit("/", 1)[-1]
    need(url.startswith("https://"), "%s is not an https address" % url)
    try:
        head = open(os.path.join(shots, name), "rb").read(8)
    except OSError:
        head = b""
    need(head == b"\x89PNG\r\n\x1a\n", "%s is not a PNG in resources/screenshots" % name)
for b in bad:
    print("metainfo:", b)
sys.exit(1 if bad else 0)
PY
echo "installed layout ok"

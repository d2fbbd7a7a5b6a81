#!/bin/sh
# The Debian package on a clean Debian 12: installed with apt-get (which fetches its
# dependencies from Debian's mirror), ostrel-check and the program run, then purged, leaving
# the system with the packages and files it had before.
#   package_test.sh DEB CACHE_DIR
# The clean system is a chroot made by debootstrap; the base system is kept in CACHE_DIR as a
# tarball, so only the first run waits for debootstrap. Needs root (debootstrap, chroot and
# mount do) and the mirror; without either the test is skipped with exit status 77.
set -eu
deb=$(readlink -f "$1")
cache="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIPPED: $*" >&2; exit 77; }

[ -f "$deb" ] || fail "no package $1"
[ "$(id -u)" -eq 0 ] || skip "the package test needs root for debootstrap and chroot (run scripts/dev.sh package-test as root)"
command -v debootstrap >/dev/null 2>&1 || skip "debootstrap is not installed"

# The machine's own Debian mirror, as its apt sources name it.
mirror=${OSTREL_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
    mirror=$(awk 'BEGIN { RS = ""; FS = "\n" }
        /Suites:[^\n]*bookworm( |$|\n)/ && !/security/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, u, " "); print u[2]; exit } }' \
        /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
fi
if [ -z "$mirror" ]; then
    mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/ostrel-package.XXXXXX)
sys="$work/root"
cleanup() {
    # Whatever is mounted inside goes first; then the tree, never crossing into a mount.
    grep -o " $work/[^ ]*" /proc/mounts | sort -r | while read -r m; do umount -l "$m" || true; done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$cache" "$sys"
base="$cache/debian12-minbase.tar.gz"
if [ ! -s "$base" ]; then
    echo "making a Debian 12 base system from $mirror (once; kept in $base)"
    debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap failed"; }
    rm -f "$work/base/var/cache/apt/archives/"*.deb
    tar -C "$work/base" --numeric-owner -czf "$base.part" . && mv "$base.part" "$base"
    rm -rf --one-file-system "$work/base"
fi
tar -C "$sys" --numeric-owner -xzf "$base"
cp /etc/resolv.conf "$sys/etc/resolv.conf"
echo "deb $mirror bookworm main" >"$sys/etc/apt/sources.list"
mount -t proc proc "$sys/proc"
cp "$deb" "$sys/tmp/"
name=$(basename "$deb")

in_root() {
    chroot "$sys" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        LC_ALL=C.UTF-8 "$@"
}
packages() {
    in_root dpkg-query -W -f '${Package}\n' | sort
}

in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log" >&2; fail "apt-get update failed"; }
packages >"$work/before.packages"
# What the package brings that the system does not have yet.
dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); sub(/\/$/, "", $6); print $6 }' | while read -r f; do
    if [ -n "$f" ] && ! [ -e "$sys$f" ]; then echo "$f"; fi
done >"$work/new"
echo "apt-get install ./$name"
in_root sh -c "cd /tmp && apt-get install -y -q --no-install-recommends ./$name" >"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log" >&2; fail "apt-get install failed"; }
echo "installed with $(grep -c '^Setting up' "$work/apt.log") packages set up"

# The files the package claims are in place.
for f in /usr/bin/ostrel-scrivet /usr/bin/ostrel-check /usr/share/ostrel-scrivet/cacert.pem \
         /usr/share/ostrel-scrivet/prefs-model.png /usr/share/applications/org.ostrel.scrivet.desktop \
         /usr/share/metainfo/org.ostrel.scrivet.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/org.ostrel.scrivet.svg \
         /usr/share/icons/hicolor/48x48/apps/org.ostrel.scrivet.png \
         /usr/share/man/man1/ostrel-check.1.gz /usr/share/man/man1/ostrel-scrivet.1.gz; do
    [ -e "$sys$f" ] || fail "$f is not installed"
done
grep -qx 'Exec="/usr/bin/ostrel-scrivet"' "$sys/usr/share/applications/org.ostrel.scrivet.desktop" ||
    fail "the desktop entry does not start /usr/bin/ostrel-scrivet"

version=$(in_root ostrel-check --version) || fail "ostrel-check --version failed"
echo "ostrel-check --version: $version"
[ "$version" = "ostrel-check $(dpkg-deb -f "$deb" Version)" ] || fail "ostrel-check reports $version"

# The program, headless with a home of its own: it holds its data folder, answers a second
# launch (which shows its window and ends), and quits with status 0 on SIGTERM.
in_root sh -c '
    export HOME=/tmp/user XDG_RUNTIME_DIR=/tmp/user/run QT_QPA_PLATFORM=offscreen
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    ostrel-scrivet >/tmp/user/first.log 2>&1 &
    first=$!
    tries=0
    until [ -e "$HOME/.local/share/Ostrel Scrivet/instance.lock" ] && ls "$XDG_RUNTIME_DIR" | grep -q ostrel-scrivet; do
        kill -0 $first 2>/dev/null || { echo "the program ended at once:"; cat /tmp/user/first.log; exit 1; }
        tries=$((tries + 1))
        [ $tries -lt 600 ] || { echo "the program never took its folder"; exit 1; }
        sleep 0.1
    done
    timeout 60 ostrel-scrivet >/tmp/user/second.log 2>&1 || { echo "a second launch failed:"; cat /tmp/user/second.log; exit 1; }
    kill -0 $first 2>/dev/null || { echo "the program ended after the second launch"; exit 1; }
    kill -TERM $first
    wait $first
    status=$?
    [ $status -eq 0 ] || { echo "the program quit with $status:"; cat /tmp/user/first.log; exit 1; }
    echo "ostrel-scrivet ran headless, answered a second launch and quit with 0"
' || fail "the program did not run"
rm -rf "$sys/tmp/user"

in_root apt-get purge -y -q --autoremove ostrel-scrivet >"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log" >&2; fail "apt-get purge failed"; }
if in_root dpkg-query -W -f '${Status}\n' ostrel-scrivet 2>/dev/null | grep -q installed; then
    fail "ostrel-scrivet is still installed"
fi
packages >"$work/after.packages"
diff "$work/before.packages" "$work/after.packages" || fail "the purge left other packages than before"
# Nothing the package brought is left (its files and the folders it made), and nothing named
# after it anywhere in the system.
while read -r f; do
    if [ -e "$sys$f" ] || [ -L "$sys$f" ]; then echo "$f"; fi
done <"$work/new" >"$work/left"
(cd "$sys" && find . -xdev -iname '*ostrel*' ! -path './tmp/*' ! -path './proc/*') >>"$work/left"
if [ -s "$work/left" ]; then cat "$work/left" >&2; fail "the purge left files behind"; fi
echo "package installed, ran and purged cleanly on Debian 12"

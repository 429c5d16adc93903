#!/bin/sh
# Installs what the platform matrix (scripts/platforms.sh) needs, and fetches the
# foreign-architecture Lua packages and the Lua 5.3 and 5.4 source packages into
# build/platforms/. Idempotent: a second run installs and downloads nothing.
#   cross compilers: i686, aarch64, s390x (Debian's g++-<triplet>), MinGW-w64
#   emulators: qemu-user-static (aarch64, s390x), wine64 (Windows)
#   per foreign architecture: the .debs of Lua 5.3/5.4, its headers and
#   libraries, and busted's C modules, unpacked by the matrix into a root tree
set -eu
cd "$(dirname "$0")/.."

FOREIGN="i386 arm64 s390x"
PKGS="g++ make pkg-config clang-14 lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev lua-busted
g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user-static
gcc-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-win32 wine64 xz-utils"
# The packages unpacked into each foreign root (their own dependencies included).
DEBS="libc6 libgcc-s1 libreadline8 libtinfo6 lua5.3 liblua5.3-0 liblua5.3-dev lua5.4 liblua5.4-0
liblua5.4-dev lua-filesystem lua-system lua-term"
# Downloads into build/: as root, without apt's sandbox user, who cannot write there.
GET="apt-get -qq -o APT::Sandbox::User=root"
DEBDIR=build/platforms/debs
SRCDIR=build/platforms/src

if [ "$(id -u)" = 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  SUDO="none"
fi

# Runs a command as root, or stops with the command to run.
as_root() {
  if [ "$SUDO" = none ]; then
    echo "platforms-deps: run as root (or install sudo): $*" >&2
    exit 1
  fi
  $SUDO "$@"
}

APT="apt-get -o DPkg::Lock::Timeout=900 -y -qq"
export DEBIAN_FRONTEND=noninteractive
updated=no

# apt-get update once, the first time anything needs it.
update() {
  if [ "$updated" = no ]; then
    as_root apt-get -o DPkg::Lock::Timeout=900 update -qq
    updated=yes
  fi
}

# The foreign architectures, so that apt knows their package lists.
for a in $FOREIGN; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    as_root dpkg --add-architecture "$a"
    updated=stale
  fi
done

# Source packages from the same archive as the binary ones (for lua5.3's source).
SOURCES=/etc/apt/sources.list.d/debian.sources
if [ -f "$SOURCES" ] && grep -q '^Types: deb$' "$SOURCES"; then
  as_root sed -i 's/^Types: deb$/Types: deb deb-src/' "$SOURCES"
  updated=stale
elif [ ! -f "$SOURCES" ] && [ -f /etc/apt/sources.list ] && ! grep -q '^deb-src' /etc/apt/sources.list; then
  as_root sh -c "sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/strh-deb-src.list"
  updated=stale
fi
[ "$updated" = stale ] && updated=no && update

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "platforms-deps: installing:$missing"
  update
  as_root $APT install --no-install-recommends $missing
fi

# The foreign .debs, downloaded once (apt-get download needs no root).
for a in $FOREIGN; do
  mkdir -p "$DEBDIR/$a"
  want=""
  for p in $DEBS; do
    ls "$DEBDIR/$a/${p}_"*.deb >/dev/null 2>&1 || want="$want $p:$a"
  done
  [ -z "$want" ] && continue
  [ "$updated" = no ] && ! apt-cache show "lua5.3:$a" >/dev/null 2>&1 && update
  # A stale package list names versions the archive no longer has: update, then again.
  (cd "$DEBDIR/$a" && $GET download $want) || { update; (cd "$DEBDIR/$a" && $GET download $want); }
done

# Lua's source packages, for the Windows builds.
for p in lua5.3 lua5.4; do
  ls "$SRCDIR/${p}_"*.orig.tar.gz >/dev/null 2>&1 && continue
  mkdir -p "$SRCDIR"
  apt-cache showsrc "$p" 2>/dev/null | grep -q '^Package:' || update
  (cd "$SRCDIR" && $GET source --download-only "$p") || { update; (cd "$SRCDIR" && $GET source --download-only "$p"); }
done
# apt-get ran as root writes root-owned files; hand them back to the caller.
if [ -n "${SUDO_UID:-}" ]; then
  chown -R "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" build/platforms
fi
exit 0

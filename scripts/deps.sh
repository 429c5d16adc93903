#!/bin/sh
# Installs the Debian packages that the build, the tests and the benchmark need.
# Idempotent: installs nothing when every package is already there.
set -eu
PKGS="g++ make pkg-config lua5.3 liblua5.3-dev lua5.4 liblua5.4-dev lua-busted lua-cjson valgrind luarocks time clang-14 libfuzzer-14-dev libclang-rt-14-dev"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "deps: installing:$missing"
if [ "$(id -u)" = 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "deps: missing packages:$missing" >&2
  echo "deps: run as root (or install sudo): apt-get install$missing" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends $missing

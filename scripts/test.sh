#!/bin/sh
# The whole test suite: the busted suites, then the same suites under valgrind memcheck.
set -eu
cd "$(dirname "$0")/.."
LUA=${LUA:-lua5.3}
BUSTED="$LUA /usr/bin/busted"

echo "== busted ($LUA)"
$BUSTED

echo "== busted ($LUA) under valgrind memcheck"
valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
  $BUSTED -o TAP >/tmp/strh-valgrind.$$ 2>&1 || { cat /tmp/strh-valgrind.$$; rm -f /tmp/strh-valgrind.$$; exit 1; }
tail -n 1 /tmp/strh-valgrind.$$; rm -f /tmp/strh-valgrind.$$

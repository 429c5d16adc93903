#!/bin/sh
# Builds the guard-page host for each Lua version given (default 5.3 5.4)
# into build/guard/guard-<version>, against that version's pkg-config flags.
set -eu
cd "$(dirname "$0")/../.."
CC=${CC:-cc}
mkdir -p build/guard
for V in ${*:-5.3 5.4}; do
  host=build/guard/guard-$V
  if [ ! -x "$host" ] || [ test/guard/guard.c -nt "$host" ]; then
    # shellcheck disable=SC2046  # pkg-config prints several words
    $CC -std=c11 -O2 -g -Wall -Wextra $(pkg-config --cflags "lua$V") test/guard/guard.c \
      -o "$host" $(pkg-config --libs "lua$V")
  fi
done

#!/bin/sh
# Writes the seed corpus of the fuzz target into test/fuzz/corpus/.
# Each seed is a byte list in the layout that fuzz_strh.cpp decodes: byte 0
# the mode (0-6 one function on decoded arguments, 7-8 the modify round
# trip, 9-10 the moddk round trip, 11 lists, 12 any arguments, 13-15 modify,
# moddk, getvdk on decoded arguments), then the bytes each mode reads.
# Replay a seed with: STRH_FUZZ_VERBOSE=1 build/fuzz/fuzz_strh FILE
set -eu
cd "$(dirname "$0")"
mkdir -p corpus

hex() { for h in "$@"; do printf "\\$(printf %03o "0x$h")"; done; }
seed() { name=$1; shift; hex "$@" >"corpus/$name"; }
# Small integers are coded as value + 2 (the decoder's range is -2..17).

# getv on "5=10,7=3,9223372036854775807=8," with key 7, default 0.
seed getv 00 00 01 05 06 07 0c 06 09 05 03 01 04 00 0a 05 00 09 00 02

# getvdk on "1=2=17,1=3=15,2=1=7," repeated four times, keys 1 and 3.
seed getvdk 01 00 01 03 08 03 04 13 08 03 05 11 08 04 03 09 0d 02 00 03 00 05 09 00

# value, index 2, on a list whose second field has 40 digits.
seed value 02 00 01 05 00 07 05 0c 28 09 05 00 0a 05 00 04

# toarray with conversion on "2.5,7.,.5,0x10".
seed toarray 03 00 01 06 09 05 05 09 07 05 09 06 05 09 01 02

# toarray with conversion on "1,1,...": 131072 fields, by doubling the text 17 times.
seed toarray-long 03 00 01 04 00 03 05 0d 07 0d 07 0d 07 02

# tonummap on "3=2.9,2.9=1,2=7.0,3=7,-2.9=1," (float keys, float values, repeats).
seed tonummap 04 00 01 07 0e 00 26 05 09 26 04 00 03 05 0e 00 03 04 06 05 09 0e 01 27 03

# modify "1=5,2=7,3=9," with {[2]=0, [9]=4}: a change, an append after a final separator.
seed modify 05 00 01 02 06 03 07 06 04 09 06 05 0b 02 00 04 00 02 00 0b 00 06 00 01 01

# moddk "1=2=3,1=4=1,2=2=9," with t[1] = s = {[4]=0, [3]=false}, t[3] = s, t[5] = 2; binc true.
seed moddk 06 00 01 02 08 03 04 05 08 03 06 03 08 04 04 0b 03 01 00 03 00 02 00 06 00 02 00 05 0e 00 00 05 04 01 00 07 06 00 04 02

# modify round trip: 12 records, six changes (replace, table, false, append, float key, "3.0").
recs=""
i=0
while [ $i -lt 12 ]; do
  recs="$recs 00 $(printf %02x $((i + 2))) 00 $(printf %02x $(((i * 7) % 20)))"
  i=$((i + 1))
done
# shellcheck disable=SC2086
seed modify-rt 07 01 00 0c $recs 00 06 \
  01 00 00 01 07 \
  01 03 0e 01 00 \
  01 05 0c 01 \
  00 00 15 00 01 09 \
  01 07 08 00 04 \
  01 09 0a 01 00 05 03 \
  00 00 04 01 00 00 10

# The same with 2048 more changes, 20-digit keys and values: output beyond any guessed size.
# shellcheck disable=SC2086
seed modify-rt-bulk 07 01 00 0c $recs 00 06 \
  01 00 00 01 07 \
  01 03 0e 01 00 \
  01 05 0c 01 \
  00 00 15 00 01 09 \
  01 07 08 00 04 \
  01 09 0a 01 00 05 03 \
  b5 ff 00 04 01 00 01 \
  00 04 01 00 00 10

# modify round trip with 64 records (output of many blocks), a final separator, 16 changes.
recs=""
i=0
while [ $i -lt 64 ]; do
  recs="$recs 07 $(printf '%02x %02x' $((i / 3)) $(((i * 37) % 256))) 06 $(printf '%02x' $((i * 11 % 256))) 11 22 33 44 55 66 77"
  i=$((i + 1))
done
chg=""
i=0
while [ $i -lt 16 ]; do
  chg="$chg 01 $(printf %02x $((i * 4))) 00 01 $(printf %02x $((i + 3)))"
  i=$((i + 1))
done
# shellcheck disable=SC2086
seed modify-rt-long 08 00 00 90 $recs 01 88 $chg 00 00 05 01 01 00 03

# moddk round trip: first keys {1,2,3}, 12 records, two sub-tables, one shared by two first keys.
recs=""
i=0
while [ $i -lt 12 ]; do
  recs="$recs $(printf %02x $((i % 3))) 00 $(printf %02x $((i + 2))) 00 $(printf %02x $((i * 5 % 20)))"
  i=$((i + 1))
done
# shellcheck disable=SC2086
seed moddk-rt 09 00 00 0c 02 00 03 00 04 00 05 $recs 01 01 \
  03 01 00 00 01 07 01 04 0c 01 01 08 0e 01 00 \
  02 01 02 00 01 09 00 00 11 00 01 03 \
  00 \
  03 01 00 01 00 01 01 01 01 01 00 02 00 \
  00 04 01 00 00 10

# The same with 2048 more entries of 20-digit keys and values in the first sub-table.
# shellcheck disable=SC2086
seed moddk-rt-bulk 09 00 00 0c 02 00 03 00 04 00 05 $recs 01 01 \
  03 01 00 00 01 07 01 04 0c 01 01 08 0e 01 00 \
  02 01 02 00 01 09 00 00 11 00 01 03 \
  b5 ff 00 04 01 00 01 \
  03 01 00 01 00 01 01 01 01 01 00 02 00 \
  00 04 01 00 00 10

# moddk round trip with the separator "=" and a final separator.
# shellcheck disable=SC2086
seed moddk-rt-sep 0a 02 06 0c 01 00 03 00 04 $recs 01 00 \
  04 01 00 00 01 05 01 01 0d 01 01 02 09 00 05 01 07 00 00 00 \
  02 01 00 00 00 01 00 00 01 01 00 00 01 05 \
  00 03 02 00 06

# lists: integers, decimal fractions and integers with a final '.'.
seed list 0b 00 0a 00 03 12 34 01 05 01 07 02 00 00 09 00 02 07 01 00 01 03 03 00 05 aa bb 00 02 00 01 04

# any arguments: modify("1=2,3=4", {[1]=3} with a trapping metatable, true, ",").
seed args 0c 05 04 00 07 10 01 00 03 00 05 00 00 02 0b

# modify with the NUL separator on "1=5\0" "2=7\0" "3=6\0", {[2]=10}, binc 0.
seed modify-nul 0d 01 01 02 06 03 07 06 04 09 0f 05 00 08 01 00 04 00 0c 00 00 03

# modify on the raw bytes "1=10,2=x,3=30" with {[1]=5, [3]=7}: an error after a change.
seed modify-raw 0d 00 00 0d 31 3d 31 30 2c 32 3d 78 2c 33 3d 33 30 02 00 03 00 07 00 05 00 09 00 01 01

echo "wrote $(ls corpus | wc -l) seeds into test/fuzz/corpus/"

#!/bin/sh
# The test suite, in stages run side by side.
#   sh scripts/test.sh check   the module built for each Lua version; the busted suites on each
#                              at the default, the lowest and the highest vector level of this
#                              CPU (make -s levels), and test/paths_test.lua, where it exists,
#                              at the levels between
#   sh scripts/test.sh         that, then the busted suites at every other level, the plain
#                              runner test/runner.lua beside busted (their counts must agree),
#                              the mutant list checked against the source, the suites on an
#                              unoptimised build at every level, luacheck over the Lua sources,
#                              the suites under valgrind memcheck, every vector level against
#                              the portable one (make test-levels), the suites under ASan and
#                              UBSan at every level (test/asan/run.sh), the guard-page host,
#                              the checked length sums, the fault-injection host and a short
#                              fuzzing run at every level, the threads host, the rock built
#                              from `git archive HEAD`, and the release files (make dist)
#                              linted, installed and loaded
# The stages run STRH_JOBS at a time (default: the processors this process may use, nproc),
# each as soon as the stage it needs (a build) has passed, whatever the others give; a
# stage whose build failed is not run and counts as failed. The whole output of each stage
# goes to its own log, build/test/KEY.log; as the stages end, each is printed in the order
# of the list below: its name, its wall time and its totals (tests, calls checked, fault
# points injected, inputs fuzzed), and for a failing stage the end of its log. The run ends
# with the stages that failed and "strh: N passed, N failed".
# A new stage is one line in check_stages or test_stages:
#   stage KEY AFTER NAME TOTALS COMMAND...
# KEY names its log and lets other stages wait for it; AFTER is the KEY of the stage it
# waits for (or several, spaced: "build-5.3 build-5.4"; $BUILDS holds the builds of every
# Lua version), or "-"; TOTALS is a command that prints its totals from the log given to it.
# Environment: LUA_VERSIONS (default "5.3 5.4"), STRH_JOBS, FUZZ_TIME (seconds at each
# level, default 15), STRH_THREADS_SECONDS (default 3).
set -u
cd "$(dirname "$0")/.."
MAKE=${MAKE:-make}
VERSIONS=${LUA_VERSIONS:-5.3 5.4}
FIRST=${VERSIONS%% *}
WHAT=${1:-all}
JOBS=${STRH_JOBS:-$(nproc 2>/dev/null || echo 2)}
LOGS=build/test
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
COUNT=0         # the stages listed
RUNNING=0       # the stages started and not yet ended
PRINTED=0       # the stages printed, the first ones of the list
PASSED=0
FAILED=0
FAILED_NAMES=""
ENDED=" "       # the keys of the stages that ended, each followed by :ok or :failed
CPU=0           # the processor seconds of the stages that ended

# Seconds since the epoch, with a fraction.
now() { date +%s.%N; }

# The seconds from $1 to now, to a tenth.
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# The processor seconds, user and system, that the output of `times` in FILE gives for the
# processes its shell waited for (its second line, such as "0m12.34s 0m1.50s"), to a tenth.
processor_of() {  # processor_of FILE
  awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%.1f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# busted's own count of tests, from its summary line.
busted_totals() {
  sed 's/\x1b\[[0-9;]*m//g' "$1" |
    grep -E -o '[0-9]+ success(es)? / [0-9]+ failures? / [0-9]+ errors? / [0-9]+ pending' | tail -n 1
}

# The lines of a log that start with the given word.
lines_of() {  # lines_of WORD LOG
  grep -a -E "^$1" "$2"
}

# The words given, each quoted for the shell, so that eval gives them back as they were.
quote() {
  for word in "$@"; do
    case $word in
      *\'*) printf "'%s' " "$(printf '%s' "$word" | sed "s/'/'\\\\''/g")" ;;
      *) printf "'%s' " "$word" ;;
    esac
  done
}

# Sets VAR to the field FIELD of stage N.
get() {  # get VAR FIELD N
  eval "$1=\$S_$2_$3"
}

# Lists a stage, and starts what can start.
stage() {  # stage KEY AFTER NAME TOTALS COMMAND...
  key=$1 after=$2
  case " $KEYS " in *" $key "*) echo "test.sh: stage key $key given twice" >&2; exit 2 ;; esac
  for k in $after; do
    case " $KEYS - " in *" $k "*) ;; *) echo "test.sh: stage $key waits for $k, listed after it or not at all" >&2; exit 2 ;; esac
  done
  KEYS="$KEYS $key"
  COUNT=$((COUNT + 1))
  eval "S_key_$COUNT=\$key S_after_$COUNT=\$after S_name_$COUNT=\$3 S_totals_$COUNT=\$4 S_state_$COUNT=listed"
  shift 4
  cmd=$(quote "$@")
  eval "S_cmd_$COUNT=\$cmd"
  start_ready
}
KEYS=""

# Starts stage N in the background; when it ends, its status and time go to
# $TMP/N.end and its number down the pipe.
start() {  # start N
  n=$1
  eval "S_state_$n=running"
  RUNNING=$((RUNNING + 1))
  get key key "$n"
  get cmd cmd "$n"
  log=$LOGS/$key.log
  (
    begin=$(now)
    if eval "$cmd" >"$log" 2>&1 </dev/null 3>&-; then ok=ok; else ok=failed; fi
    times >"$TMP/$n.times"
    echo "$ok $(since "$begin") $(processor_of "$TMP/$n.times")" >"$TMP/$n.end"
    echo "$n" >&3
  ) &
}

# Sets GATE for a stage that waits for the stages AFTER: "failed" when one of them has
# failed, "open" when each has passed (or AFTER is "-"), else "shut".
gate() {  # gate AFTER
  GATE=open
  for k in $1; do
    [ "$k" != - ] || continue
    case "$ENDED" in
      *" $k:failed "*) GATE=failed; return ;;
      *" $k:ok "*) ;;
      *) GATE=shut ;;
    esac
  done
}

# Starts, in the order of the list, each listed stage whose builds have ended well,
# while fewer than JOBS run; a stage whose build failed ends at once, not run.
start_ready() {
  n=$PRINTED
  while [ $n -lt $COUNT ] && [ $RUNNING -lt "$JOBS" ]; do
    n=$((n + 1))
    get state state $n
    [ "$state" = listed ] || continue
    get after after $n
    gate "$after"
    case $GATE in
      open) start $n ;;
      failed) skip $n "$after" ;;
    esac
  done
}

# Stage N ends at once, not run, for a stage of AFTER that it waits for failed.
skip() {  # skip N AFTER
  get key key "$1"
  echo "not run: a stage that it waits for ($2) failed" >"$LOGS/$key.log"
  echo "failed 0.0 0.0" >"$TMP/$1.end"
  ended "$1"
}

# Takes note that stage N has ended.
ended() {  # ended N
  read -r ok seconds cpu <"$TMP/$1.end"
  eval "S_state_$1=ended S_ok_$1=\$ok S_time_$1=\$seconds S_cpu_$1=\$cpu"
  CPU=$(awk -v a="$CPU" -v b="$cpu" 'BEGIN { printf "%.1f", a + b }')
  get key key "$1"
  ENDED="$ENDED$key:$ok "
}

# Prints stage N: its name and time, its totals; the end of its log when it failed.
report() {  # report N
  get key key "$1"
  get name name "$1"
  get seconds time "$1"
  get cpu cpu "$1"
  get totals totals "$1"
  get ok ok "$1"
  log=$LOGS/$key.log
  echo "== $name ($seconds s; $cpu s of processor time)"
  sum=$(eval "$totals \"\$log\"" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
  [ -n "$sum" ] || sum="(no totals in the output)"
  echo "$sum" | sed 's/^/   /'
  if [ "$ok" = ok ]; then
    PASSED=$((PASSED + 1))
  else
    echo "   FAILED; the end of its output ($log):"
    tail -n 40 "$log" | sed 's/^/   | /'
    FAILED=$((FAILED + 1))
    FAILED_NAMES="$FAILED_NAMES
  $name"
  fi
}

# Prints, in the order of the list, the stages that have ended, up to the first that has not.
report_ended() {
  while [ $PRINTED -lt $COUNT ]; do
    get state state $((PRINTED + 1))
    [ "$state" = ended ] || return 0
    PRINTED=$((PRINTED + 1))
    report $PRINTED
  done
}

# Waits for every stage listed, starting and printing them as they go.
finish() {
  report_ended
  while [ $PRINTED -lt $COUNT ]; do
    read -r n <&3
    RUNNING=$((RUNNING - 1))
    ended "$n"
    start_ready
    report_ended
  done
  wait
}

# The module for Lua VERSION into build/VERSION/; with CFLAGS given, into build/VERSION-NAME/.
build() {  # build VERSION [NAME CFLAGS]
  if [ $# -eq 1 ]; then
    $MAKE -s LUA_VERSION="$1" BUILDDIR="build/$1" || return 1
    echo "built build/$1/strh.so"
  else
    $MAKE -s LUA_VERSION="$1" BUILDDIR="build/$1-$2" CFLAGS="$3" || return 1
    echo "built build/$1-$2/strh.so"
  fi
}

# The busted suites (or the files given) for Lua VERSION over the module in DIR, at LEVEL
# ("-": the level that the module picks).
suites() {  # suites VERSION DIR LEVEL [BUSTED ARGS...]
  v=$1 dir=$2
  [ "$3" = - ] || export STRH_SIMD="$3"
  shift 3
  "lua$v" /usr/bin/busted --cpath="$dir/?.so" "$@"
}

# The busted suites for Lua VERSION under valgrind memcheck at LEVEL, with CALLS calls
# compared with the model.
memcheck() {  # memcheck CALLS VERSION LEVEL
  [ "$3" = - ] || export STRH_SIMD="$3"
  STRH_CALLS=$1 valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    "lua$2" /usr/bin/busted --cpath="build/$2/?.so"
}

# The four counts of a busted summary line in a log (successes, failures, errors, pending).
counts_of() {  # counts_of LOG
  busted_totals "$1" | sed 's/[^0-9][^0-9]*/ /g'
}

# busted's counts and the plain runner's, for Lua VERSION at the default level, side by
# side; they must be the same. The busted counts come from the log of the stage KEY.
runner_agrees() {  # runner_agrees VERSION KEY
  log=$LOGS/runner-$1.out
  "lua$1" test/runner.lua --cpath="build/$1/?.so" >"$log" 2>&1
  status=$?
  tail -n 30 "$log"
  echo "runner: busted $(busted_totals "$LOGS/$2.log"); test/runner.lua $(busted_totals "$log")"
  [ -n "$(counts_of "$log")" ] && [ "$(counts_of "$log")" = "$(counts_of "$LOGS/$2.log")" ] && [ $status -eq 0 ]
}

# The rock, built from the committed tree only.
rock() {
  mkdir "$TMP/src"
  git archive HEAD | tar -x -C "$TMP/src" || return 1
  # shellcheck disable=SC2086
  sh "$TMP/src/scripts/rock_check.sh" $VERSIONS
}

# The stages of make check.
check_stages() {
  BUILDS=""
  for V in $VERSIONS; do
    stage "build-$V" - "build (Lua $V)" "lines_of built" build "$V"
    BUILDS="$BUILDS build-$V"
  done
  LEVELS=$($MAKE -s levels) || { echo "test.sh: make -s levels failed" >&2; exit 2; }
  LOWEST=${LEVELS%% *} HIGHEST=${LEVELS##* } BETWEEN=$(echo "$LEVELS" | awk '{ for (i = 2; i < NF; i++) print $i }')
  echo "== vector levels of this CPU: $LEVELS; $JOBS stages at a time, logs in $LOGS/"
  for V in $VERSIONS; do
    stage "busted-$V" "build-$V" "busted (Lua $V)" busted_totals suites "$V" "build/$V" -
    for L in $(echo "$LOWEST $HIGHEST" | tr ' ' '\n' | uniq); do
      stage "busted-$V-$L" "build-$V" "busted (Lua $V) at STRH_SIMD=$L" busted_totals suites "$V" "build/$V" "$L"
    done
  done
  if [ "$WHAT" = check ] && [ -f test/paths_test.lua ]; then
    for V in $VERSIONS; do
      for L in $BETWEEN; do
        stage "paths-$V-$L" "build-$V" "test/paths_test.lua (Lua $V) at STRH_SIMD=$L" busted_totals \
          suites "$V" "build/$V" "$L" test/paths_test.lua
      done
    done
  fi
}

# The stages that make test adds.
test_stages() {
  for V in $VERSIONS; do
    for L in $BETWEEN; do
      stage "busted-$V-$L" "build-$V" "busted (Lua $V) at STRH_SIMD=$L" busted_totals suites "$V" "build/$V" "$L"
    done
    stage "runner-$V" "busted-$V" "test/runner.lua beside busted (Lua $V)" "lines_of runner:" runner_agrees "$V" "busted-$V"
  done
  # The long ones first, so that they start first.
  for V in $VERSIONS; do
    stage "memcheck-$V" "build-$V" "busted under valgrind memcheck (Lua $V)" busted_totals memcheck 250 "$V" -
  done
  # Under valgrind the module takes AVX2 at most (valgrind's CPU has no AVX-512), or NEON
  # on ARM; the levels below those, once more, with fewer model calls.
  for L in $LEVELS; do
    case $L in avx2|avx512|neon) continue ;; esac
    stage "memcheck-$FIRST-$L" "build-$FIRST" "busted under valgrind memcheck (Lua $FIRST) at STRH_SIMD=$L" busted_totals \
      memcheck 100 "$FIRST" "$L"
  done
  stage guard-build - "guard pages: the hosts and the module builds" "lines_of built" \
    env LUA_VERSIONS="$VERSIONS" sh test/guard/run.sh build
  stage guard-selftest guard-build "guard pages: the self-test" "lines_of 'guard self-test'" \
    env LUA_VERSIONS="$VERSIONS" sh test/guard/selftest.sh
  for R in $(LUA_VERSIONS="$VERSIONS" GUARD_LEVELS="$LEVELS" sh test/guard/run.sh runs); do
    stage "guard-$(echo "$R" | tr / -)" guard-build "guard pages: the busted suites with every block before an inaccessible page ($R)" \
      "lines_of '  lua'" sh test/guard/run.sh one "$R"
  done
  for V in $VERSIONS; do
    stage "levels-$V" "build-$V" "every vector level against the model (Lua $V)" "lines_of levels" \
      $MAKE -s LUA_VERSION="$V" BUILDDIR="build/$V" test-levels
  done
  for V in $VERSIONS; do
    stage "asan-build-$V" - "build with ASan and UBSan (Lua $V)" "lines_of built" sh test/asan/run.sh build "$V"
    stage "asan-selftest-$V" "asan-build-$V" "ASan and UBSan: the self-test, a planted one-byte overrun (Lua $V)" \
      "lines_of 'asan self-test'" sh test/asan/run.sh selftest "$V"
    for L in $LEVELS; do
      stage "asan-$V-$L" "asan-build-$V" "busted under ASan and UBSan (Lua $V) at STRH_SIMD=$L" busted_totals \
        sh test/asan/run.sh suites "$V" "$L"
    done
  done
  # Unoptimised, at every level: code that is right only when the compiler inlines shows here.
  stage "build-$FIRST-O0" - "build without optimisation (Lua $FIRST)" "lines_of built" build "$FIRST" O0 "-O0 -g"
  for L in $LEVELS; do
    stage "busted-$FIRST-O0-$L" "build-$FIRST-O0" "busted (Lua $FIRST) on the -O0 build at STRH_SIMD=$L" busted_totals \
      suites "$FIRST" "build/$FIRST-O0" "$L"
  done
  stage fuzz-build - "the fuzzing target built (ASan, UBSan, libFuzzer)" "lines_of build" env FUZZ_BUILD_ONLY=1 sh test/fuzz/run.sh
  for L in $LEVELS; do
    stage "fuzz-$L" fuzz-build "fuzzing from the committed corpus, ${FUZZ_TIME:-15} s at STRH_SIMD=$L (make fuzz FUZZ_TIME=N for longer)" \
      "lines_of fuzz:" env FUZZ_PREBUILT=1 STRH_SIMD="$L" sh test/fuzz/run.sh "${FUZZ_TIME:-15}"
  done
  for V in $VERSIONS; do
    stage "fault-$V" - "fault injection: every allocation of a call refused in turn (Lua $V) at STRH_SIMD=$(echo "$LEVELS" | tr ' ' ,)" \
      "lines_of fault:" env FAULT_LEVELS="$LEVELS" sh test/fault/run.sh "$V"
  done
  # shellcheck disable=SC2086
  stage threads - "eight Lua states in eight threads under ThreadSanitizer (Lua $VERSIONS)" "lines_of threads:" \
    sh test/threads/run.sh $VERSIONS
  stage mutants - "the mutants of test/mutants/list still apply to the source" "lines_of mutants:" \
    lua5.3 test/mutants/apply.lua test/mutants/list lualib-src
  stage luacheck - "luacheck over examples, test, bench and types" "lines_of Total:" luacheck examples test bench types
  stage sizes - "checked length sums at the limits of size_t" "lines_of sizes:" $MAKE -s test-sizes
  stage example "$BUILDS" "the SQLite example on Lua $VERSIONS, its output compared" "lines_of example:" \
    $MAKE -s EXAMPLE_VERSIONS="$VERSIONS" test-example
  stage rock - "luarocks make from git archive HEAD into a temporary tree" "lines_of '(loaded|rock check)'" rock
  # shellcheck disable=SC2086
  stage dist - "make dist; luarocks lint on both rockspecs; the source rock installed offline" \
    "lines_of '(loaded|dist check)'" sh scripts/dist_check.sh $VERSIONS
  stage docs "$BUILDS" "the README: its Lua examples compared, its runnable shell blocks run in a copy of the tree" \
    "lines_of docs:" $MAKE -s test-docs
}

rm -rf "$LOGS"
mkdir -p "$LOGS"
mkfifo "$TMP/ended"
exec 3<>"$TMP/ended"
BEGIN=$(now)
check_stages
[ "$WHAT" = check ] || test_stages
finish
echo "== $COUNT stages in $(since "$BEGIN") s, $JOBS at a time; $CPU s of processor time"
if [ $FAILED -gt 0 ]; then
  echo "stages that failed:$FAILED_NAMES"
fi
echo "strh: $PASSED passed, $FAILED failed"
[ $FAILED -eq 0 ]

#!/usr/bin/env bash
# cmake/wine-run.sh's recognition of the known Wine exit crash, against a
# stand-in loader, so without Wine: a single named gtest case that passed,
# then the loader's death by SIGSEGV, is a pass with a report on stderr;
# every near miss keeps the loader's status and gets no report.
#   tests/wine_run_test.sh path/to/wine-run.sh
set -uo pipefail
runner=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ulimit -c 0 # the stand-in kills itself with SIGSEGV: no core files
mkdir -p "$work/prefix" && touch "$work/prefix/.heapfunnel-ready"

# The stand-in loader runs FAKE_RUN, bash code, in place of the program.
cat >"$work/loader" <<'EOF'
#!/usr/bin/env bash
eval "$FAKE_RUN"
EOF
chmod +x "$work/loader"

# Fragments of FAKE_RUN. Lines end CR LF, as the Windows C runtime writes.
name=Refusals.NodeBlockRefusedWhileRecordingANewBlockGivesNullAndKeepsNothing
param=Values/ActivationProperty.DecidesWhetherTheHostIsEverAsked/True
lines() { printf "printf '%%s\\\\r\\\\n' %s;" "$(printf "'%s' " "$@")"; }
passed() { # gtest's output for one case $1 that passed
  lines "Running main() from gtest_main.cc" "Note: Google Test filter = $1" \
    "[==========] Running 1 test from 1 test suite." "[----------] 1 test from Suite" \
    "[ RUN      ] $1" "[       OK ] $1 (8 ms)" "[----------] 1 test from Suite (8 ms total)" "" \
    "[----------] Global test environment tear-down" \
    "[==========] 1 test from 1 test suite ran. (8 ms total)" "[  PASSED  ] 1 test."
}
errlines() { lines "$@" | sed 's/;$/ >\&2;/'; } # the same on stderr
segv='kill -SEGV $$;'

failures=0
# verdict NAME PROBLEMS: a case's line, and its streams when it failed.
verdict() {
  if [[ -n $2 ]]; then
    failures=$((failures + 1))
    echo "FAIL: $1:$2"
    sed 's/^/  stdout: /' "$work/out"
    sed 's/^/  stderr: /' "$work/err"
  else
    echo "ok: $1"
  fi
}
# check NAME EXPECTED_STATUS REPORT(yes|no) FAKE_RUN PROGRAM_ARGS...
check() {
  local what=$1 want=$2 report=$3 run=$4
  shift 4
  FAKE_RUN=$run HEAPFUNNEL_WINE_LOADER=$work/loader \
    bash "$runner" win32 "$work/prefix" test.exe "$@" >"$work/out" 2>"$work/err"
  local status=$? said=no problem=
  grep -q 'the known Wine exit crash' "$work/err" && said=yes
  ((status == want)) || problem+=" status $status, expected $want;"
  [[ $said == "$report" ]] || problem+=" report on stderr: $said, expected $report;"
  if grep -q $'\r' "$work/out"; then problem+=" CR left in the output;"; fi
  verdict "$what" "$problem"
}
f=--gtest_filter=$name

# A client that never reached its server: launched once more, only when the
# program said nothing at all and Wine said exactly that.
lost='printf "wine client error:0: recvmsg: Connection reset by peer\\n" >&2; exit 1;'
once() { # FAKE_RUN: $1 on the first launch, $2 on later ones
  printf 'if [[ -e %q ]]; then %s else touch %q; %s fi' "$work/launched" "$2" "$work/launched" "$1"
}
check_start() { # NAME EXPECTED_STATUS RELAUNCHED(yes|no) FAKE_RUN
  rm -f "$work/launched"
  FAKE_RUN=$4 HEAPFUNNEL_WINE_LOADER=$work/loader \
    bash "$runner" win32 "$work/prefix" test.exe "$f" >"$work/out" 2>"$work/err"
  local status=$? said=no problem=
  grep -q 'never started' "$work/err" && said=yes
  ((status == $2)) || problem+=" status $status, expected $2;"
  [[ $said == "$3" ]] || problem+=" relaunch said: $said, expected $3;"
  verdict "$1" "$problem"
}

# The signature.
check "passed, then the loader's SIGSEGV" 0 yes "$(passed $name)$segv" "$f" --gtest_also_run_disabled_tests
check "passed (parameterised name), then the loader's SIGSEGV" 0 yes "$(passed $param)$segv" "--gtest_filter=$param"
# Plain outcomes pass through.
check "passed, clean exit" 0 no "$(passed $name)exit 0;" "$f"
check "passed, then exit status 1" 1 no "$(passed $name)exit 1;" "$f"
# Near misses: the loader's status, and no report.
check "passed, then exit status 139 without a signal" 139 no "$(passed $name)exit 139;" "$f"
check "passed, then SIGABRT" 134 no "$(passed $name)kill -ABRT \$\$;" "$f"
check "passed, then SIGBUS" 135 no "$(passed $name)kill -BUS \$\$;" "$f"
check "passed, a line on stdout after it, then SIGSEGV" 139 no "$(passed $name)$(lines 'detach: lost a block')$segv" "$f"
check "passed, Wine's fault report on stderr after it, then SIGSEGV" 139 no \
  "$(passed $name)$(errlines 'wine: Unhandled page fault on read access to 00000000')$segv" "$f"
check "passed, the PASSED line unfinished, then SIGSEGV" 139 no \
  "$(passed $name | sed 's/ \x27\[  PASSED  \] 1 test.\x27//')printf '[  PASSED  ] 1 test.';$segv" "$f"
check "failed, then SIGSEGV" 139 no \
  "$(lines "[ RUN      ] $name" "[  FAILED  ] $name (8 ms)" "[==========] 1 test from 1 test suite ran. (8 ms total)" \
    "[  PASSED  ] 0 tests." "[  FAILED  ] 1 test, listed below:" "[  FAILED  ] $name" "" " 1 FAILED TEST")$segv" "$f"
check "skipped, then SIGSEGV" 139 no \
  "$(lines "[ RUN      ] $name" "[  SKIPPED ] $name (0 ms)" "[  PASSED  ] 0 tests." \
    "[  SKIPPED ] 1 test, listed below:" "[  SKIPPED ] $name")$segv" "$f"
check "a FAILED line before the PASSED line, then SIGSEGV" 139 no \
  "$(lines "[ RUN      ] $name" "[  FAILED  ] $name (8 ms)" "[       OK ] $name (8 ms)" "[  PASSED  ] 1 test.")$segv" "$f"
check "two tests passed, then SIGSEGV" 139 no "$(passed $name | sed 's/\[  PASSED  \] 1 test\./[  PASSED  ] 2 tests./')$segv" "$f"
check "the OK line of another case, then SIGSEGV" 139 no "$(passed Refusals.Other)$segv" "$f"
check "a PASSED line but no OK line (not a gtest run), then SIGSEGV" 139 no "$(lines '[  PASSED  ] 1 test.')$segv" "$f"
check "the probe's own line, then SIGSEGV" 139 no "$(lines 'wine exit probe: waiting-thread: main returns')$segv" waiting-thread
check "SIGSEGV before any output" 139 no "$segv" "$f"
check "a pattern for a filter, then SIGSEGV" 139 no "$(passed $name)$segv" "--gtest_filter=Refusals.*"
check "a list of names for a filter, then SIGSEGV" 139 no "$(passed $name)$segv" "--gtest_filter=$name:Refusals.Other"
check "a negative filter, then SIGSEGV" 139 no "$(passed $name)$segv" "--gtest_filter=$name-Refusals.Other"
check "two filters, then SIGSEGV" 139 no "$(passed $name)$segv" "$f" "$f"
check "no filter (the whole program), then SIGSEGV" 139 no "$(passed $name)$segv"

# The client that never reached its server.
check_start "Wine lost its server before the program ran, then it passed" 0 yes "$(once "$lost" "$(passed $name)exit 0;")"
check_start "Wine lost its server on both launches" 1 yes "$(once "$lost" "$lost")"
check_start "the program spoke before Wine's line: no second launch" 1 no \
  "$(once "$(lines 'Running main() from gtest_main.cc')$lost" "$(passed $name)exit 0;")"
check_start "Wine's line with another status: no second launch" 2 no \
  "$(once 'printf "wine client error:0: recvmsg: Connection reset by peer\\n" >&2; exit 2;' "$(passed $name)exit 0;")"
check_start "another Wine client error: no second launch" 1 no \
  "$(once 'printf "wine client error:0: write: Bad file descriptor\\n" >&2; exit 1;' "$(passed $name)exit 0;")"

# Discovery's listing keeps its streams apart, without CRs.
FAKE_RUN="$(lines 'Refusals.' '  One' '  Two')$(errlines 'a note')" \
  HEAPFUNNEL_WINE_LOADER=$work/loader bash "$runner" win32 "$work/prefix" test.exe --gtest_list_tests \
  >"$work/out" 2>"$work/err"
if [[ $? == 0 && $(cat "$work/out") == $'Refusals.\n  One\n  Two' && $(cat "$work/err") == $'a note\r' ]]; then
  echo "ok: discovery's listing on stdout, CRs taken out; stderr apart"
else
  failures=$((failures + 1))
  echo "FAIL: discovery's listing"; cat -A "$work/out" "$work/err"
fi

# A prefix not made yet: the stand-in boots it, and only the stand-in runs,
# with no Wine looked for (its server is not waited on).
fresh=$work/fresh-prefix
FAKE_RUN='if [[ $1 == wineboot ]]; then mkdir -p "$WINEPREFIX" && echo "$WINEARCH" >"$WINEPREFIX/booted"; exit 0; fi;'"$(passed $name)exit 0;" \
  HEAPFUNNEL_WINE_LOADER=$work/loader bash "$runner" win32 "$fresh" test.exe "$f" >"$work/out" 2>"$work/err"
status=$?
if [[ $status == 0 && $(cat "$fresh/booted" 2>/dev/null) == win32 && -e $fresh/.heapfunnel-ready && ! -s $work/err ]]; then
  echo "ok: a new prefix booted by the stand-in, then the case run"
else
  failures=$((failures + 1))
  echo "FAIL: a new prefix: status $status"; ls -A "$fresh" 2>&1; cat "$work/out" "$work/err"
fi

((failures == 0)) || { echo "$failures case(s) failed"; exit 1; }

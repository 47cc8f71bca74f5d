#!/usr/bin/env bash
# Runs a Windows program under Wine for CTest and test discovery:
#   wine-run.sh win32|win64 PREFIX PROGRAM [ARGS...]
# Without PROGRAM it only makes sure the prefix exists.
# The prefix lives in the build directory and is created on first use,
# headless and without prompts. Programs that run in parallel share it, so
# its creation is serialised with a lock.
# HEAPFUNNEL_WINE_LOADER names another loader; the runner's own tests
# (tests/wine_run_test.sh) put a stand-in there.
set -euo pipefail
arch=$1 prefix=$2
shift 2

case $arch in
win32) loader=/usr/lib/wine/wine ;;
win64) loader=/usr/lib/wine/wine64 ;;
*) echo "wine-run.sh: unknown arch $arch" >&2; exit 2 ;;
esac
# A named loader is taken as it is: the runner's own tests run where Wine
# has never been installed, so Wine is looked for only when none is named.
stand_in=${HEAPFUNNEL_WINE_LOADER:-}
if [[ -n $stand_in ]]; then
  loader=$stand_in
elif [[ ! -x $loader ]]; then
  loader=$(command -v wine) || {
    echo "wine-run.sh: no Wine here (scripts/test-windows.sh installs it)" >&2
    exit 127
  }
fi

export WINEPREFIX=$prefix WINEARCH=$arch WINEDEBUG=-all
# No Mono or Gecko installers, and no display: the tests are console programs.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY

mkdir -p "$(dirname "$prefix")"
if [[ ! -e $prefix/.heapfunnel-ready ]]; then
  exec 9>"$prefix.lock"
  flock 9
  if [[ ! -e $prefix/.heapfunnel-ready ]]; then
    rm -rf "$prefix"
    "$loader" wineboot -i >/dev/null 2>&1
    # Wine's server outlives wineboot; the prefix is ready once it is done.
    # A stand-in has no server to wait for.
    if [[ -z $stand_in ]]; then
      server=/usr/lib/wine/wineserver
      [[ -x $server ]] || server=$(command -v wineserver) || server=
      [[ -z $server ]] || "$server" -w || true
    fi
    touch "$prefix/.heapfunnel-ready"
  fi
  exec 9>&-
fi

(($#)) || exit 0

# The known Wine exit crash (docs/reliability.md, "The Wine exit crash"):
# Wine 8's 32-bit loader, ending a process while another of its threads is
# blocked in a wait (GoogleTest's thread-local watcher is one), now and then
# dies of SIGSEGV in its own signal handling, after the program has said all
# it had to say. Only a single named gtest case, the way CTest runs each
# case, can show that it passed; so only there is the crash recognised.
single_test=
filters=0
for arg in "$@"; do
  if [[ $arg == --gtest_filter=* ]]; then
    filters=$((filters + 1))
    single_test=${arg#--gtest_filter=}
  fi
done
if ((filters != 1)) || [[ -z $single_test || $single_test == *[*?:-]* ]]; then
  single_test=
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The loader's end, told apart: "exit N", or "signal N" when a signal killed
# it (the shell's status, 128+N, is the same for both).
run_loader() {
  perl -e 'my $endFile = shift @ARGV;
           system { $ARGV[0] } @ARGV;
           open(my $end, ">", $endFile) or die "wine-run.sh: $!\n";
           if ($? == -1) { print $end "exit 127\n"; exit 127 }
           if ($? & 127) { print $end "signal ", $? & 127, "\n"; exit 128 + ($? & 127) }
           print $end "exit ", $? >> 8, "\n"; exit $? >> 8' "$work/end" "$loader" "$@"
}

# The Windows C runtime writes text-mode newlines as CR LF; test discovery
# parses the listing line by line and must not see the CRs.
run_once() {
  set +e
  if [[ -n $single_test ]]; then
    # Both streams in one, in the order written, so that the last line kept
    # is the program's last word on either.
    run_loader "$@" 2>&1 | tr -d '\r' | tee "$work/output"
  else
    run_loader "$@" | tr -d '\r'
  fi
  status=${PIPESTATUS[0]}
  end=$(cat "$work/end" 2>/dev/null)
  set -e
}

# A Wine client that could not reach its wineserver (docs/reliability.md,
# "The Wine exit crash"): Wine's one line, status 1, and not a word from the
# program, which so never started. Only then is it launched again, once,
# and said so; a second such failure, or any other output, is a failure.
never_started() {
  [[ -n $single_test && $end == "exit 1" ]] &&
    [[ $(grep -c '' "$work/output") == 1 ]] &&
    grep -qxE 'wine client error:[0-9]+: recvmsg: Connection reset by peer' "$work/output"
}

run_once "$@"
if never_started; then
  echo "wine-run.sh: $single_test never started: the Wine client lost its wineserver before the program ran (docs/reliability.md, \"The Wine exit crash\"); launching it once more" >&2
  run_once "$@"
fi

# The case's own verdict, as GoogleTest ends a run of one case that passed:
# its OK line, no FAILED line, and the PASSED line for one test last.
passed_alone() {
  local output=$1 last
  last=$(tail -n 1 "$output")
  [[ $last == '[  PASSED  ] 1 test.' ]] &&
    [[ -z $(tail -c 1 "$output") ]] &&
    grep -qxF -e "[       OK ] $single_test (" <(sed 's/ ([0-9]* ms)$/ (/' "$output") &&
    ! grep -q '^\[  FAILED  \]' "$output"
}

if ((status != 0)) && [[ -n $single_test && $end == "signal 11" ]] &&
  passed_alone "$work/output"; then
  echo "wine-run.sh: $single_test passed; after its last line the Wine loader died of SIGSEGV (status $status): the known Wine exit crash (docs/reliability.md, \"The Wine exit crash\"), taken as the case's pass" >&2
  exit 0
fi
# A failure with nothing at all on either stream leaves CTest nothing to
# show: the loader's end at least tells a crash from an exit.
if ((status != 0)) && [[ -n $single_test && ! -s $work/output ]]; then
  echo "wine-run.sh: $single_test failed without a word on either stream; the loader's end: ${end:-unknown}" >&2
fi
exit "$status"

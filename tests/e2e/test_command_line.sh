#!/usr/bin/env bash
# test_command_line.sh SOURCE-DIR NV3318 NV-SETTINGS NV-COFFDUMP MKHELP
#                      MKDSPCOFF NV3318-BOARD MKSCPIDOC - every executable's
# command line as users meet it, each run in a scratch directory of its own:
#   --help       the usage with every option on standard output, nothing on
#                standard error, exit status 0;
#   --version    (where it applies) one line, exit status 0;
#   an unknown option, a missing value
#                one line on standard error naming the option, nothing on
#                standard output, exit status 2;
# and no run leaves a file behind (a tool that takes its output file as an
# argument once wrote one named "--help"); nv3318 answers the first three
# on its main thread alone, before any board work. scripts/run and scripts/test run
# from a copy in a scratch tree, so that a build or a log they started
# would show there as well.
set -euo pipefail

src=$1
declare -A exe=([nv3318]=$2 [nv-settings]=$3 [nv-coffdump]=$4 [mkhelp]=$5 [mkdspcoff]=$6
                [nv3318-board]=$7 [mkscpidoc]=$8)
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts"
cp "$src/scripts/run" "$src/scripts/test" "$src/scripts/common.sh" "$work/tree/scripts/"
exe[scripts/run]=$work/tree/scripts/run
exe[scripts/test]=$work/tree/scripts/test
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME ARGS...: runs the executable in a fresh scratch directory with
# nothing on its standard input; sets rc, out, err and created (the files
# left in the scratch directory or the scripts' tree).
run() {
  local name=$1
  shift
  local dir=$work/cwd
  rm -rf "$dir"
  mkdir "$dir"
  rc=0
  (cd "$dir" && timeout 60 "${exe[$name]}" "$@" </dev/null >"$work/out" 2>"$work/err") || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  created=$(cd "$dir" && find . -mindepth 1 | sort)
  local extra
  extra=$(cd "$work/tree" && find . -mindepth 1 ! -path ./scripts ! -path ./scripts/run \
          ! -path ./scripts/test ! -path ./scripts/common.sh | sort)
  created+=$extra
}

# executable ~ options its --help names ~ an option that takes a value (or -)
rows=(
  "nv3318~--instance --net --interface --boot-conditions --romfs-source --scenario --usb-redir --tick-us --clock-start --help --version~--instance"
  "nv-settings~--instance --romfs-source --help~--instance"
  "nv-coffdump~--help~-"
  "mkhelp~--help~-"
  "mkdspcoff~--help~-"
  "nv3318-board~--instance --socket --timeout --help~--timeout"
  "mkscpidoc~--factory --help~--factory"
  "scripts/run~--instance --scenario --boot-conditions --exe --demo --help~--instance"
  "scripts/test~--help~-"
)
for row in "${rows[@]}"; do
  IFS='~' read -r name options valued <<<"$row"

  run "$name" --help
  if [ "$rc" != 0 ] || [ -n "$err" ] || [ -n "$created" ]; then
    fail "$name --help: exit status $rc, stderr '$err', files left: '$created'"
  fi
  [[ "$out" == usage:* ]] || fail "$name --help: standard output does not begin with 'usage:': $out"
  for option in $options; do
    grep -q -- "$option\b" <<<"$out" || fail "$name --help does not name $option"
  done

  for bad in --no-such-option "--no-such-option=1"; do
    run "$name" "$bad"
    if [ "$rc" != 2 ] || [ -n "$out" ] || [ -n "$created" ]; then
      fail "$name $bad: exit status $rc (2 expected), stdout '$out', files left: '$created'"
    fi
    [ "$(wc -l <<<"$err")" = 1 ] && [[ "$err" == *"$bad"* ]] ||
      fail "$name $bad: standard error is not one line naming $bad: '$err'"
  done

  if [ "$valued" != - ]; then
    run "$name" "$valued"
    if [ "$rc" != 2 ] || [ -n "$out" ] || [ -n "$created" ]; then
      fail "$name $valued (no value): exit status $rc (2 expected), stdout '$out', files left: '$created'"
    fi
    [ "$(wc -l <<<"$err")" = 1 ] && [[ "$err" == *"$valued"* ]] ||
      fail "$name $valued (no value): standard error is not one line naming $valued: '$err'"
  fi
  echo "ok: $name"
done

# --version where it applies: the firmware's version.
run nv3318 --version
if [ "$rc" != 0 ] || ! [[ "$out" =~ ^nv3318\ firmware\ [0-9]+\.[0-9]+$ ]] || [ -n "$created" ]; then
  fail "nv3318 --version: exit status $rc, stdout '$out'"
fi

# Values out of range and a stray argument are usage errors too (one line,
# exit 2), before anything is made.
bad_values=(
  "nv3318~--instance inst --net wlan"
  "nv3318~--instance inst --boot-conditions 4"
  "nv3318~--instance inst --tick-us 0"
  "nv3318~--instance inst --clock-start -1"
  "nv3318~--instance inst --tick-us 1000000 --clock-start 3200000000"
  "nv3318~--instance inst --net eth0 --interface much-too-long-a-name"
  "nv3318~--instance inst --interface ifx0"
  "nv3318~--instance inst stray"
  "nv3318~--net loopback"
  "nv-settings~--romfs-source ."
  "mkhelp~a b"
  "mkscpidoc~out.md"
  "mkscpidoc~--factory f.xml a b"
  "nv3318-board~--timeout 0 --instance ."
  "scripts/run~--boot-conditions 7"
)
for row in "${bad_values[@]}"; do
  IFS='~' read -r name args <<<"$row"
  # shellcheck disable=SC2086  # the arguments are words
  run "$name" $args
  if [ "$rc" != 2 ] || [ -n "$created" ] || [ -z "$err" ] || [ "$(wc -l <<<"$err")" != 1 ]; then
    fail "$name $args: exit status $rc (2 expected), stderr '$err', files left: '$created'"
  fi
done

# nv3318's --help, --version and usage errors are answered before any
# board work: the process has no thread besides its main one. Its output
# goes to a pipe that is full, so that its first write blocks; its threads
# are counted then.
threads_at_first_write() {
  local pipe=$work/full.pipe fd pid i wchan threads=unknown
  rm -f "$pipe"
  mkfifo "$pipe"
  exec {fd}<>"$pipe"
  dd if=/dev/zero of="$pipe" bs=4096 count=1024 oflag=nonblock 2>/dev/null || true
  (cd "$work" && exec "${exe[nv3318]}" "$@" </dev/null >&"$fd" 2>&"$fd") &
  pid=$!
  for ((i = 0; i < 400; i++)); do
    wchan=$(cat "/proc/$pid/wchan" 2>/dev/null || true)
    if [[ "$wchan" == *pipe_write ]]; then
      threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
      break
    fi
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  exec {fd}>&-
  rm -f "$pipe"
  echo "$threads"
}
for args in "--help" "--version" "--instance inst --tick-us 0" "--no-such-option"; do
  # shellcheck disable=SC2086  # the arguments are words
  threads=$(threads_at_first_write $args)
  [ "$threads" = 1 ] || fail "nv3318 $args: $threads threads when it wrote its answer (1 expected)"
done

if [ "$failures" != 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "every executable follows the command-line conventions"

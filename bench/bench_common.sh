# bench_common.sh - sourced by the benchmark scripts that run the instrument:
# a scratch directory in $work, and on exit the instrument whose process id
# is in $pid stopped (SIGTERM, SIGKILL after 20 s) and the directory removed.
work=$(mktemp -d)
pid=
nv_bench_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid"
  fi
  rm -rf "$work"
}
trap nv_bench_cleanup EXIT

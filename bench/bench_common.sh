# bench_common.sh - sourced by the benchmark scripts that run the instrument.
#
# Before anything else a script calls
#   nv_bench_netns NAME SECONDS ARGS...
# which, when the script does not run in a namespace of its own yet, runs it
# again (with ARGS) as root in a new network namespace with loopback only,
# where the instrument's portmapper can bind port 111, bounded by SECONDS;
# then
#   nv_bench_scratch
# makes a scratch directory in $work; on exit the instrument whose process
# id is in $pid is stopped (SIGTERM, SIGKILL after 20 s) and the directory
# removed. nv_bench_cpus sets $cpu_a and $cpu_b from NV_BENCH_CPUS="A B"
# (default: the last two CPUs). nv_bench_start CPU [OPTION...] starts
# `$nv3318 --instance $work/inst --net loopback OPTION...` pinned to CPU (all
# CPUs when CPU is "") and waits until its portmapper maps the VXI-11 core
# channel; nv_bench_show_log prints the end of the instrument's output.

# nv_bench_netns NAME SECONDS ARGS...
nv_bench_netns() {
  local name=$1 seconds=$2
  shift 2
  [ -n "${NV_BENCH_IN_NETNS:-}" ] && return 0
  [ "$(id -u)" = 0 ] || { echo "$name.sh: needs root (a network namespace with port 111)" >&2; exit 2; }
  export NV_BENCH_IN_NETNS=1
  exec timeout --kill-after=5 "$seconds" \
    unshare --net -- bash -c 'ip link set lo up && exec "$@"' "$name" "$0" "$@"
}

nv_bench_scratch() {
  work=$(mktemp -d)
  pid=
  trap nv_bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

nv_bench_cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    timeout 20 tail --pid="$pid" -f /dev/null || kill -KILL "$pid"
  fi
  rm -rf "$work"
}

nv_bench_cpus() {
  local cpus=${NV_BENCH_CPUS:-$(($(nproc) > 1 ? $(nproc) - 2 : 0)) $(($(nproc) - 1))}
  read -r cpu_a cpu_b <<<"$cpus"
}

# nv_bench_start CPU [OPTION...]: sets $pid; fails when the instrument does
# not serve.
nv_bench_start() {
  local cpu=$1 pin=()
  shift
  [ -n "$cpu" ] && pin=(taskset -c "$cpu")
  "${pin[@]}" "$nv3318" --instance "$work/inst" --net loopback "$@" </dev/null >"$work/log" 2>&1 &
  pid=$!
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/vxi11_raw.py" "$pid"
}

nv_bench_show_log() {
  echo "--- nv3318 output ---" >&2
  tail -n 40 "$work/log" >&2
}

#!/usr/bin/env bash
# test_instance_readonly.sh NV3318 ROMFS-SOURCE - an existing instance on a
# read-only file system (a read-only bind mount in a mount namespace of its
# own): nv3318 cannot refresh the instance's ROMFS content, ends with exit
# status 1, and its one line names the file in the instance that could not
# be written, not the source it was copying from.
# Exit status: 0 passed; 1 failed; 77 skipped (not root, or no unshare).
set -euo pipefail
exe=$1
source_dir=$2
if [ "${NV_READONLY_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: a mount namespace needs root" >&2; exit 77; }
  command -v unshare >/dev/null 2>&1 || { echo "SKIP: unshare is not installed" >&2; exit 77; }
  NV_READONLY_INSIDE=1 exec timeout --kill-after=5 60 \
    unshare --mount --propagation private -- bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-ro.XXXXXX")
trap 'umount "$work/instance" 2>/dev/null; rm -rf "$work"' EXIT
# A source of our own, so that the message can be checked against its path.
cp -r "$source_dir" "$work/source"
mkdir -p "$work/instance/romfs" "$work/instance/yaffs"
cp -r "$work/source/." "$work/instance/romfs/"
mount --bind "$work/instance" "$work/instance"
mount -o remount,bind,ro "$work/instance"

rc=0
"$exe" --instance "$work/instance" --romfs-source "$work/source" >"$work/out" 2>"$work/err" </dev/null || rc=$?
err=$(cat "$work/err")
status=0
[ "$rc" = 1 ] || { echo "FAIL: exit status $rc, expected 1" >&2; status=1; }
[ "$(wc -l <"$work/err")" = 1 ] || { echo "FAIL: not one line on standard error" >&2; status=1; }
[[ "$err" == *"$work/instance/romfs/"*"Read-only file system"* ]] ||
  { echo "FAIL: the message does not name the instance's file and the reason" >&2; status=1; }
[[ "$err" != *"$work/source"* ]] || { echo "FAIL: the message names the source" >&2; status=1; }
echo "nv3318 on a read-only instance: $err"
exit "$status"

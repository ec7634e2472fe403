#!/bin/bash
# tools/mkerrordoc.py against copies of the error table, the causes and the
# guide: it must fail on each way the guide's error list can go wrong.
#   error_list_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fresh() {
  rm -rf "$work/t"
  mkdir -p "$work/t/docs" "$work/t/tools"
  cp -r "$source_dir/src" "$work/t/src"
  cp "$source_dir/docs/guide.md" "$source_dir/docs/scpi-errors.txt" "$work/t/docs/"
  cp "$source_dir/tools/mkerrordoc.py" "$work/t/tools/"
}

# expect NAME STATUS ARGS...: mkerrordoc.py with ARGS must exit with STATUS
# (0 or non-zero).
expect() {
  local name=$1 want=$2
  shift 2
  /usr/bin/python3 "$work/t/tools/mkerrordoc.py" --source "$work/t" "$@" >"$work/out" 2>&1
  local rc=$?
  if { [ "$want" = 0 ] && [ "$rc" != 0 ]; } || { [ "$want" != 0 ] && [ "$rc" = 0 ]; }; then
    echo "FAIL: $name: exit status $rc"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

fresh
expect "the checked-in list is current" 0 --check

fresh  # a row of the list edited by hand
sed -i 's/^| `201,"No probe"` | [^|]*|/| `201,"No probe"` | edited |/' "$work/t/docs/guide.md"
expect "a hand-edited row" 1 --check
expect "regenerating it" 0
expect "the regenerated list" 0 --check

fresh  # a blank line splitting the table
sed -i '/^| `204,/a\\' "$work/t/docs/guide.md"
expect "a blank line inside the table" 1 --check

fresh  # an error the firmware posts without a cause
sed -i '/^-410 |/d' "$work/t/docs/scpi-errors.txt"
expect "a posted error without a cause" 1
expect "a posted error without a cause (--check)" 1 --check

fresh  # a cause of an error the firmware never posts
echo '-500 | power on | nothing' >>"$work/t/docs/scpi-errors.txt"
expect "a cause of an error never posted" 1 --check

fresh  # the firmware posts an error it did not post before
echo 'static const auto kNew = NV3318::kScpiErrorTriggerIgnored;' >>"$work/t/src/Host/status/CSCPIStatus.cpp"
expect "a newly posted error without a cause" 1 --check

fresh  # the table's text changes
sed -i 's/"No probe")/"No probe found")/' "$work/t/src/Host/status/scpi_status_tables.inc"
expect "a changed error text" 1 --check

[ "$failures" = 0 ] && echo "all cases passed" || echo "$failures cases failed"
exit $((failures != 0))

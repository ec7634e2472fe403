#!/usr/bin/env bash
# scpi_doc_current.sh MKSCPIDOC FACTORY TEXTS CHECKED-IN - fails when the
# generator refuses the command texts (a header without its text, a query
# without its answer format, a text for a header that is gone), or when the
# checked-in SCPI command reference differs from the one the generator makes
# now from the command table, the factory settings and the command texts,
# and says how to refresh it.
set -euo pipefail

mkscpidoc=$1
factory=$2
texts=$3
checked_in=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/nv3318-scpidoc.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$mkscpidoc" --factory "$factory" --texts "$texts" "$work/scpi.md"
if ! cmp -s "$work/scpi.md" "$checked_in"; then
  diff -u "$checked_in" "$work/scpi.md" | head -n 60 >&2 || true
  echo "FAIL: $checked_in is not the reference the command table and the factory" >&2
  echo "settings make now; refresh it from the source tree with" >&2
  echo "  cmake --build build --target scpi_doc && cp build/docs/scpi.md docs/scpi.md" >&2
  exit 1
fi
echo "$checked_in is current"

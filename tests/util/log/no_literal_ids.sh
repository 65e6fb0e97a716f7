#!/usr/bin/env bash
# Fails when a message id (0x4000nnnn, 0x8000nnnn, 0xC000nnnn) is written as a literal anywhere
# in the sources but util/core/MessageIds.h. The bare severity masks (0x40000000, 0x80000000,
# 0xC0000000) are not ids. Checks itself on a small tree first, so a broken pattern cannot
# pass silently.
set -euo pipefail

# Prints file:line:literal for every literal id under the source root $1.
scan() {
  local root=$1 dirs=() d
  for d in util server shared_arserver main.cpp; do
    [ -e "$root/$d" ] && dirs+=("$root/$d")
  done
  [ ${#dirs[@]} -eq 0 ] && return 0
  grep -rnoiE '\b0x[48c]000[0-9a-f]{4}([^0-9a-f]|$)' "${dirs[@]}" \
    | grep -v "^$root/util/core/MessageIds.h:" \
    | grep -viE ':[^:]*0x[48c]0000000([^0-9a-f]|$)' || true
}

self=$(mktemp -d)
trap 'rm -rf "$self"' EXIT
mkdir -p "$self/util/core" "$self/server"
printf 'constexpr uint32_t kX = 0xC00004FF;\n' >"$self/util/core/MessageIds.h"
printf 'f(0x80000000, 0xc0000000u);\nint y = 0x1C00004FF0;\n' >"$self/util/a.cpp"
printf 'f(0xc00004ffu,0x80000517);\n' >"$self/server/b.cpp"
printf 'int main() { return 0x40000495; }\n' >"$self/main.cpp"
found=$(scan "$self")
if [ "$(printf '%s\n' "$found" | grep -c .)" -ne 3 ] || [ "$(grep -c b.cpp:1: <<<"$found")" -ne 2 ] \
   || ! grep -q 'main.cpp:1:' <<<"$found"; then
  echo "no_literal_ids.sh: self-check failed, found:" >&2
  printf '%s\n' "$found" >&2
  exit 2
fi

found=$(scan "$1")
if [ -n "$found" ]; then
  echo "Literal message ids outside util/core/MessageIds.h (use its constants):" >&2
  printf '%s\n' "$found" >&2
  exit 1
fi
echo "no literal message ids"

#!/usr/bin/env bash
# Runs the configuration writer's tests with AR_XML_CHECK_DIR set, so that every file they save
# lands in one folder with a list of xpath expressions and the texts our getters read there
# (xpath.tsv: file, expression, text). Then an outside parser, xmllint, must accept every file
# and find the same texts.
set -euo pipefail

tests=$1
command -v xmllint >/dev/null || { echo "xmllint is missing (Debian's libxml2-utils; tools/bootstrap installs it)" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

if ! AR_XML_CHECK_DIR=$dir "$tests" --gtest_filter='ArConfigWriterTest.*' >"$dir/run.log" 2>&1; then
  cat "$dir/run.log" >&2
  echo "config_xmllint_check: the writer tests failed" >&2
  exit 1
fi

shopt -s nullglob
files=("$dir"/*.xml)
if [ ${#files[@]} -lt 3 ] || [ ! -s "$dir/xpath.tsv" ]; then
  echo "config_xmllint_check: the writer tests left ${#files[@]} files and no xpath list" >&2
  exit 1
fi

failed=0
for f in "${files[@]}"; do
  if ! xmllint --noout "$f"; then
    echo "xmllint refuses $(basename "$f"):" >&2
    cat "$f" >&2
    failed=1
  fi
done

checked=0
while IFS=$'\t' read -r file xpath expected; do
  got=$(xmllint --xpath "$xpath" "$dir/$file")
  if [ "$got" != "$expected" ]; then
    echo "$file $xpath: xmllint reads [$got], our getter [$expected]" >&2
    failed=1
  fi
  checked=$((checked + 1))
done <"$dir/xpath.tsv"

[ $failed -eq 0 ] || exit 1
echo "xmllint accepts ${#files[@]} files and agrees on $checked texts"

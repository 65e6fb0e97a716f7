#!/bin/bash
# Compares the project's UTF-8 coder (through arutf8conv) with iconv, both ways, on a BMP
# sample, and checks that both refuse overlong forms and a cut sequence.
# Usage: utf8_iconv_check.sh <path to arutf8conv>
set -u
conv=${1:?usage: $0 <arutf8conv>}
command -v iconv >/dev/null || { echo "iconv not found"; exit 1; }

dir=$(mktemp -d) || exit 1
trap 'rm -rf -- "$dir"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Latin with accents, Greek, CJK, the euro sign, ASCII controls and the last BMP letters.
printf 'Gr\xc3\xbc\xc3\x9fe, na\xc3\xafve caf\xc3\xa9 \xc2\xa9\n' >"$dir/sample.u8"
printf '\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 \xce\xba\xcf\x8c\xcf\x83\xce\xbc\xce\xb5\n' >>"$dir/sample.u8"
printf '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe4\xb8\xad\xe6\x96\x87 \xed\x95\x9c\xea\xb8\x80\n' >>"$dir/sample.u8"
printf '100 \xe2\x82\xac\t\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd\r\n' >>"$dir/sample.u8"

# UTF-8 -> UTF-16LE
"$conv" to16 <"$dir/sample.u8" >"$dir/ours.u16" || bad "arutf8conv to16 refused the sample"
iconv -f UTF-8 -t UTF-16LE <"$dir/sample.u8" >"$dir/iconv.u16" || bad "iconv refused the sample"
cmp -s "$dir/ours.u16" "$dir/iconv.u16" || bad "to16 differs from iconv"
[ -s "$dir/ours.u16" ] || bad "to16 wrote nothing"

# UTF-16LE -> UTF-8, from iconv's UTF-16LE
"$conv" to8 <"$dir/iconv.u16" >"$dir/ours.u8" || bad "arutf8conv to8 refused the sample"
iconv -f UTF-16LE -t UTF-8 <"$dir/iconv.u16" >"$dir/iconv.u8" || bad "iconv refused the UTF-16LE sample"
cmp -s "$dir/ours.u8" "$dir/iconv.u8" || bad "to8 differs from iconv"
cmp -s "$dir/ours.u8" "$dir/sample.u8" || bad "to8 does not give the sample back"

# Refusals: overlong two- and three-byte forms, a sequence cut at the end.
for hex in 'C0 80' 'E0 9F BF' '61 E2 82'; do
    printf "$(printf '\\x%s' $hex)" >"$dir/bad.u8"
    if "$conv" to16 <"$dir/bad.u8" >"$dir/bad.out"; then
        bad "arutf8conv accepted $hex"
    elif [ -s "$dir/bad.out" ]; then
        bad "arutf8conv wrote output for $hex"
    fi
    if iconv -f UTF-8 -t UTF-16LE <"$dir/bad.u8" >/dev/null 2>&1; then
        bad "iconv accepted $hex"
    fi
done

[ $fail -eq 0 ] && echo "UTF-8 coder agrees with iconv"
exit $fail

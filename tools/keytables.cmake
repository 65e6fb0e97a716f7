# Writes the default key settings as C++ tables: cmake -DENCRYPTION=<der> -DKEY_A=<der>
# -DKEY_B=<der> -DOUT=<file> -P keytables.cmake
#
# Key A is stored as two tables whose byte-wise XOR is the key; the first is a pad drawn
# from SHA-256 over the key's own bytes, so the output only changes when the key does.
foreach(var ENCRYPTION KEY_A KEY_B OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "keytables: ${var} is not set")
  endif()
endforeach()

function(read_der path out_hex)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "keytables: missing key file ${path}")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" n)
  if(n EQUAL 0)
    message(FATAL_ERROR "keytables: empty key file ${path}")
  endif()
  set(${out_hex} "${hex}" PARENT_SCOPE)
endfunction()

# The bytes of a hex text as a C initialiser list, 16 a line.
function(c_bytes hex out_text)
  string(LENGTH "${hex}" n)
  set(text "")
  set(i 0)
  set(col 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 2 b)
    string(APPEND text "0x${b},")
    math(EXPR col "${col} + 1")
    if(col EQUAL 16)
      string(APPEND text "\n    ")
      set(col 0)
    else()
      string(APPEND text " ")
    endif()
    math(EXPR i "${i} + 2")
  endwhile()
  string(STRIP "${text}" text)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

read_der("${ENCRYPTION}" enc_hex)
read_der("${KEY_A}" a_hex)
read_der("${KEY_B}" b_hex)

string(LENGTH "${a_hex}" a_len)
set(pad "")
set(round 0)
string(LENGTH "${pad}" pad_len)
while(pad_len LESS a_len)
  string(SHA256 block "${a_hex}:${round}")
  string(APPEND pad "${block}")
  math(EXPR round "${round} + 1")
  string(LENGTH "${pad}" pad_len)
endwhile()
string(SUBSTRING "${pad}" 0 ${a_len} pad)

set(mixed "")
set(i 0)
while(i LESS a_len)
  string(SUBSTRING "${a_hex}" ${i} 2 kb)
  string(SUBSTRING "${pad}" ${i} 2 pb)
  math(EXPR x "0x${kb} ^ 0x${pb}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${x}" 2 -1 x)
  string(LENGTH "${x}" xl)
  if(xl EQUAL 1)
    set(x "0${x}")
  endif()
  string(APPEND mixed "${x}")
  math(EXPR i "${i} + 2")
endwhile()

c_bytes("${enc_hex}" enc_c)
c_bytes("${pad}" pad_c)
c_bytes("${mixed}" mixed_c)
c_bytes("${b_hex}" b_c)

set(content "// Made by tools/keytables.cmake from the default key files; rebuilt when they change.
namespace {
const unsigned char kDefaultEncryptionKey[] = {
    ${enc_c}
};
const unsigned char kDefaultKeyAPad[] = {
    ${pad_c}
};
const unsigned char kDefaultKeyAMixed[] = {
    ${mixed_c}
};
static_assert(sizeof kDefaultKeyAPad == sizeof kDefaultKeyAMixed);
const unsigned char kDefaultKeyB[] = {
    ${b_c}
};
} // namespace
")
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")

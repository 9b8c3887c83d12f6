# Build-time settings of the device family. They land in one generated header,
# upgrader_settings.h, which every library may include.

set(MODEL_PAIR1 2 CACHE STRING "Model number")
set(MODEL_QP3 3 CACHE STRING "Model number")
set(MODEL_QP7 7 CACHE STRING "Model number")
set(MODEL_TW8 8 CACHE STRING "Model number")
set(MODEL_TW9 9 CACHE STRING "Model number")
set(MODEL_HD8 18 CACHE STRING "Model number")
set(MODEL_HD9 19 CACHE STRING "Model number")
set(MODEL_WBK 20 CACHE STRING "Model number")
set(MODEL_TW1 21 CACHE STRING "Model number")
set(MODEL_TW5 25 CACHE STRING "Model number")
set(MODEL_TW7 27 CACHE STRING "Model number")
set(MODELS_TW0 "30;31;32;33;34" CACHE STRING "Model numbers of the TW0 family")
set(MODEL_LEGACY 40 CACHE STRING "Model number of the legacy family")
set(MODEL_DEFAULT 50 CACHE STRING "Model number assumed when the hardware version cannot be read")

# Header decode table: T[b] = (MUL * b + ADD) mod 256, indexed by the stored byte.
# MUL must be odd so the table is a permutation and the packer can invert it.
set(HEADER_DECODE_MUL 167 CACHE STRING "Header decode table multiplier (odd)")
set(HEADER_DECODE_ADD 13 CACHE STRING "Header decode table addend")

set(DEVINFO_CIPHER_KEY "devinfo-store-16" CACHE STRING "Device-information store cipher key (16 ASCII bytes)")
set(DEVINFO_FALLBACK_PATH "/flash/apps/configdata" CACHE STRING "Store document file used when /dev/configdata is missing")
set(DEVINFO_WRITE_UNLOCK 0xC0DE0001 CACHE STRING "Value that unlocks store-device writes")
set(UPGRADER_PACKAGE_PUBKEY "" CACHE STRING
    "Ed25519 public key (64 hex digits) whose signature every package must carry; empty: no signature check")

math(EXPR _odd "${HEADER_DECODE_MUL} % 2")
if(NOT _odd EQUAL 1)
  message(FATAL_ERROR "HEADER_DECODE_MUL must be odd")
endif()
string(LENGTH "${DEVINFO_CIPHER_KEY}" _keylen)
if(NOT _keylen EQUAL 16)
  message(FATAL_ERROR "DEVINFO_CIPHER_KEY must be 16 bytes, not ${_keylen}")
endif()

set(HEADER_DECODE_TABLE "")
foreach(b RANGE 0 255)
  math(EXPR t "(${HEADER_DECODE_MUL} * ${b} + ${HEADER_DECODE_ADD}) % 256")
  string(APPEND HEADER_DECODE_TABLE "${t},")
  math(EXPR col "${b} % 16")
  if(col EQUAL 15)
    string(APPEND HEADER_DECODE_TABLE "\n    ")
  endif()
endforeach()
string(REPLACE ";" ", " MODELS_TW0_LIST "${MODELS_TW0}")
list(LENGTH MODELS_TW0 MODELS_TW0_COUNT)

# The key as a byte list, so no source file carries it as a string.
set(DEVINFO_CIPHER_KEY_BYTES "")
foreach(i RANGE 0 15)
  string(SUBSTRING "${DEVINFO_CIPHER_KEY}" ${i} 1 ch)
  string(HEX "${ch}" hx)
  string(APPEND DEVINFO_CIPHER_KEY_BYTES "0x${hx},")
endforeach()

# The package key as a byte list; an empty setting leaves the check out (length 0).
set(UPGRADER_PACKAGE_PUBKEY_BYTES "")
set(UPGRADER_PACKAGE_PUBKEY_LEN 0)
if(NOT UPGRADER_PACKAGE_PUBKEY STREQUAL "")
  if(NOT UPGRADER_PACKAGE_PUBKEY MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "UPGRADER_PACKAGE_PUBKEY must be 64 hex digits or empty")
  endif()
  string(LENGTH "${UPGRADER_PACKAGE_PUBKEY}" _pklen)
  if(NOT _pklen EQUAL 64)
    message(FATAL_ERROR "UPGRADER_PACKAGE_PUBKEY must be 64 hex digits, not ${_pklen}")
  endif()
  set(UPGRADER_PACKAGE_PUBKEY_LEN 32)
  foreach(i RANGE 0 62 2)
    string(SUBSTRING "${UPGRADER_PACKAGE_PUBKEY}" ${i} 2 hx)
    string(APPEND UPGRADER_PACKAGE_PUBKEY_BYTES "0x${hx},")
  endforeach()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/upgrader_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/upgrader_settings.h @ONLY)
add_library(upgrader_settings INTERFACE)
target_include_directories(upgrader_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

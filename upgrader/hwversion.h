#pragma once
// The device's hardware version: eight small numbers kept as text in the store's hardware-version key
// slot, published as /tmp/ver_hardware and parsed back into eight bytes.

#include <cstddef>
#include <cstdint>

inline constexpr size_t HWVER_BYTES = 8;
inline constexpr size_t HWVER_SLOT_LEN = 128;
inline constexpr const char HWVER_FILE[] = "/tmp/ver_hardware";

// The text used when the key slot cannot be read: MODEL_DEFAULT followed by ".0" seven times.
void hardware_version_default_text(char *out, size_t out_len);

// Reads the key slot (up to five attempts), writes its text and a newline to /tmp/ver_hardware, and
// parses the file into hw[0..7] (each number modulo 256). Returns 0, or -1; logs its own lines.
int hardware_version_read(uint8_t hw[HWVER_BYTES]);

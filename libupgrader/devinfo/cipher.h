#pragma once
// The store's 64-bit block cipher: the structure and constant of XTEA, with the three terms of each
// half-round added rather than XORed, so a standard XTEA cannot read store files. Blocks are two
// big-endian 32-bit words; the key is four big-endian words.

#include <cstddef>
#include <cstdint>

inline constexpr size_t DEVINFO_BLOCK_LEN = 8;
inline constexpr int DEVINFO_CIPHER_CYCLES = 8; // what the store always uses

// Enciphers length bytes of in, block by block, into out (out may be in). Returns 0, or -1 and
// changes nothing when length is not a multiple of 8.
int devinfo_encipher(const uint8_t *in, size_t length, uint8_t *out, const uint8_t key[16], int cycles);
// The inverse of devinfo_encipher with the same key and cycles; the same results.
int devinfo_decipher(const uint8_t *in, size_t length, uint8_t *out, const uint8_t key[16], int cycles);

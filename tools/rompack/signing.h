#pragma once
// The release side of package signatures: the signing key file, signing a package image, and reading
// a public key. The trailer format and the check are the upgrader's own (upgrader/signature.h).

#include "upgrader/signature.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The key file holds one line: this label, a blank and the 32-byte Ed25519 seed as 64 hex digits.
inline constexpr char ROMPACK_KEY_LABEL[] = "upgrader-package-signing-key";

// Makes a new key pair and writes its seed to path, created exclusively with mode 0600 (an existing
// file is never replaced). Returns 0 with the public key in pubkey, or -1 with a one-line reason in
// err. The secret is wiped from memory before the return.
int rompack_keygen(const char *path, uint8_t pubkey[SIGNATURE_PUBKEY_LEN], char *err, size_t err_len);

// Reads a key file into libsodium's 64-byte secret key (seed, then public key). Returns 0, or -1
// with a one-line reason in err.
int rompack_read_key(const char *path, uint8_t secret_key[SIGNATURE_SECRET_LEN], char *err, size_t err_len);

// Signs *image in place: cuts it at its extent (an older trailer and anything else after the extent
// goes) and appends a new trailer with security_counter. *dropped is the number of bytes cut.
// Returns 0, or -1 with a one-line reason in err.
int rompack_sign(std::vector<uint8_t> *image, const uint8_t secret_key[SIGNATURE_SECRET_LEN],
                 uint64_t security_counter, size_t *dropped, char *err, size_t err_len);

// The security counter a package is signed with unless one is given: its ROM version (decoded from
// the header) as one number, the four bytes highest first, so 1.3.0.2 is 0x01030002 and a newer
// version has a higher counter. Returns 0, or -1 when the image is shorter than a header.
int rompack_default_security_counter(const std::vector<uint8_t> &image, uint64_t *out);

// Parses a security counter in decimal or 0x hex, 0 to 2^64 - 1. Returns 0, or -1.
int rompack_parse_security_counter(const char *text, uint64_t *out);

// Parses a public key of exactly 64 hex digits. Returns 0, or -1.
int rompack_parse_pubkey(const char *text, uint8_t out[SIGNATURE_PUBKEY_LEN]);
// Writes a public key as 64 lower-case hex digits; out needs 65 bytes.
void rompack_pubkey_text(const uint8_t pubkey[SIGNATURE_PUBKEY_LEN], char *out, size_t out_len);

#pragma once
// Package signatures: an Ed25519 signature (libsodium) in a trailer right after the package's extent,
// the bytes from offset 0 to the furthest end of the header and of every partition's record and data.
// The extent comes from the package's own records, so a segment larger than the package holds it the
// same way a file does, and the check, which reads only inside the extent, never sees the trailer.

#include "upgrader/rom.h"

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SIGNATURE_MAGIC = 0x5349474E; // the bytes "NGIS"
inline constexpr uint32_t SIGNATURE_FORMAT_PLAIN = 1;   // no security counter: read as counter 0
inline constexpr uint32_t SIGNATURE_FORMAT = 2;         // with the security counter; what is signed now
inline constexpr size_t SIGNATURE_PUBKEY_LEN = 32; // Ed25519 public key
inline constexpr size_t SIGNATURE_SECRET_LEN = 64; // libsodium's secret key: seed, then public key
inline constexpr size_t SIGNATURE_SEED_LEN = 32;   // what the secret key file keeps
inline constexpr size_t SIGNATURE_KEY_ID_LEN = 8;  // leading bytes of SHA-512 of the public key
inline constexpr size_t SIGNATURE_LEN = 64;
inline constexpr size_t SIGNATURE_KEY_ID_TEXT_LEN = 2 * SIGNATURE_KEY_ID_LEN + 1;

// The trailer, little-endian words. The signature covers every byte before it: the extent and the
// trailer's magic, format, key id and security counter, so none of them can be changed either. A
// device refuses a package whose counter is below that of the last package it burned.
struct package_trailer {
    uint32_t magic;  // SIGNATURE_MAGIC
    uint32_t format; // SIGNATURE_FORMAT
    uint8_t key_id[SIGNATURE_KEY_ID_LEN];
    uint64_t security_counter;
    uint8_t signature[SIGNATURE_LEN];
};
static_assert(sizeof(package_trailer) == 88);
static_assert(offsetof(package_trailer, format) == 4);
static_assert(offsetof(package_trailer, key_id) == 8);
static_assert(offsetof(package_trailer, security_counter) == 16);
static_assert(offsetof(package_trailer, signature) == 24);
inline constexpr size_t SIGNATURE_TRAILER_LEN = sizeof(package_trailer);

// The older trailer, which devices still take: no counter, the signature right after the key id.
struct package_trailer_plain {
    uint32_t magic;  // SIGNATURE_MAGIC
    uint32_t format; // SIGNATURE_FORMAT_PLAIN
    uint8_t key_id[SIGNATURE_KEY_ID_LEN];
    uint8_t signature[SIGNATURE_LEN];
};
static_assert(sizeof(package_trailer_plain) == 80);
static_assert(offsetof(package_trailer_plain, signature) == 16);
// The magic and format, which tell the rest of the layout.
inline constexpr size_t SIGNATURE_TRAILER_LEAD_LEN = 8;

// What a signature check found. Every value but SIGNATURE_GOOD refuses the package.
enum signature_status {
    SIGNATURE_GOOD = 0,
    SIGNATURE_NO_EXTENT, // not a package, or its records pass the image end: no place for a trailer
    SIGNATURE_MISSING,   // nothing after the extent, or no trailer magic there
    SIGNATURE_CUT,       // the trailer begins but the image ends inside it
    SIGNATURE_FORMAT_UNKNOWN,
    SIGNATURE_OTHER_KEY,  // signed, but by another key
    SIGNATURE_BAD,        // this key's id, but the signature does not hold
    SIGNATURE_NO_LIBRARY, // libsodium did not start
};

// What the trailer of a package holds, for the tools.
struct signature_info {
    signature_status status;
    uint64_t extent;         // valid unless status is SIGNATURE_NO_EXTENT
    bool trailer_read;       // a whole trailer of a known format lies after the extent
    package_trailer trailer; // valid when trailer_read; a plain trailer reads as counter 0, its
                             // signature copied into the same field. format is set as soon as read.
    size_t trailer_len;      // the trailer's bytes in the image when trailer_read: 80 or 88
};

// The package's extent: 0 to the furthest end of the 140-byte header copy, the header's check words,
// the region of its ROM check word, and every partition record (at least 44 bytes) and its data.
// Returns 0 with *out set, or -1 when the image is no package, has more than 16 partitions, or its
// records or data pass the image end. Does not log.
int package_extent(const rom_image *img, uint64_t *out);

// The key id of a public key as bytes and as 16 lower-case hex digits.
void signature_key_id(const uint8_t pubkey[SIGNATURE_PUBKEY_LEN], uint8_t out[SIGNATURE_KEY_ID_LEN]);
void signature_key_id_text(const uint8_t key_id[SIGNATURE_KEY_ID_LEN], char *out, size_t out_len);

// Finds the trailer of img and checks its signature with pubkey; with a null pubkey only the trailer
// is read and a well-formed one reports SIGNATURE_GOOD unchecked. Fills *info; returns its status.
// Does not log.
signature_status signature_check(const rom_image *img, const uint8_t *pubkey, signature_info *info);

// The device's check, for every run mode and for anything that runs the package check: with no key
// built in (UPGRADER_PACKAGE_PUBKEY empty) it returns 0 and logs nothing. With a key it returns 0 for
// a package signed by it, else logs why and UPD_MSG_ROM_SIGNATURE_ERR and returns -197. When it
// returns 0 and security_counter is not null, *security_counter is the signed counter (0 for a plain
// trailer, and without a key).
int package_signature_verify(const uint8_t *image, size_t image_len, uint64_t *security_counter = nullptr);

// Writes the trailer (the current format, with security_counter) for the extent bytes at image into
// image + extent, signed with secret_key; image must hold extent + SIGNATURE_TRAILER_LEN bytes.
// Returns 0, or -1 when libsodium fails.
int signature_sign(uint8_t *image, uint64_t extent, uint64_t security_counter,
                   const uint8_t secret_key[SIGNATURE_SECRET_LEN]);

// A one-line reason for a status, without a line end.
const char *signature_status_text(signature_status status);

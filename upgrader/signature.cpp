/*
 * Walks a ROM package's headers to find where its content ends, looks for a signature trailer
 * right behind that end, and checks the trailer's libsodium signature over everything from the
 * image start up to the signature field. package_signature_verify turns the outcome of
 * signature_check into log lines and a return code; signature_info carries the extent and trailer
 * between the steps. signature_sign builds the same layout and uses the same signed_trailer_len,
 * so signing and checking cover the same bytes. Both call sodium_init before the first libsodium
 * hash or signature call.
 */
#include "signature.h"

#include "libipc/log.h"
#include "result.h"
#include "upgrader_settings.h"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// Buffers here are sized with the header's constants while libsodium reads and writes its own
// lengths, so a mismatch has to stop the build.
static_assert(SIGNATURE_PUBKEY_LEN == crypto_sign_PUBLICKEYBYTES);
static_assert(SIGNATURE_SECRET_LEN == crypto_sign_SECRETKEYBYTES);
static_assert(SIGNATURE_SEED_LEN == crypto_sign_SEEDBYTES);
static_assert(SIGNATURE_LEN == crypto_sign_BYTES);
static_assert(UPGRADER_PACKAGE_PUBKEY_LEN == 0 || UPGRADER_PACKAGE_PUBKEY_LEN == SIGNATURE_PUBKEY_LEN);

// The header's declared end: its 12 leading bytes and rom_header_size, and never less than the copy
// the check takes.
static uint64_t header_end(uint32_t rom_header_size)
{
    // The sum is made in 64 bits: 12 + 0xFFFFFFFF gives 4294967307, where 32 bits would wrap to 11
    // and put the end inside the header.
    return std::max<uint64_t>(ROM_HEADER_COPY_LEN, ROM_HEADER_LEAD_LEN + uint64_t(rom_header_size));
}

static uint64_t record_end(uint64_t offset, const PartitionHeader *record)
{
    const uint64_t declared = PARTITION_HEADER_LEAD_LEN + uint64_t(record->partition_header_size);
    return offset + std::max<uint64_t>(PARTITION_HEADER_LEN, declared);
}

// Takes the farthest of the header's end, the end rom_size declares, and the end of each record
// and its data, so partitions may lie in any order or overlap. *out is written on success only.
int package_extent(const rom_image *img, uint64_t *out)
{
    uint32_t magic = 0, header_size = 0, partition_num = 0, rom_size = 0;
    // partition_num and rom_size are read from their clear copies, as the check reads them.
    if (rom_read_u32(img, 0, &magic) < 0 || magic != ROM_MAGIC) return -1;
    if (rom_read_u32(img, offsetof(RomHeader, rom_header_size), &header_size) < 0) return -1;
    if (rom_read_u32(img, offsetof(RomHeader, partition_num), &partition_num) < 0) return -1;
    if (rom_read_u32(img, offsetof(RomHeader, rom_size), &rom_size) < 0) return -1;
    // The count comes from the image, so it is bounded before it drives the loop.
    if (partition_num > ROM_MAX_PARTITIONS) return -1;

    // rom_size counts from the end of the header: a header_size of 100 and a rom_size of 1000 give
    // region 112 and an end of 1112.
    const uint64_t region = ROM_HEADER_LEAD_LEN + uint64_t(header_size);
    uint64_t end = std::max(header_end(header_size), region + rom_size);
    uint64_t offset = region;
    for (uint32_t j = 0; j < partition_num; ++j) {
        PartitionHeader record;
        if (partition_header_load(img, offset, &record) < 0) return -1;
        end = std::max(end, record_end(offset, &record));
        // partition_offset counts from the image start, not from region: offset 4096 with size
        // 1000 ends at 5096.
        end = std::max(end, uint64_t(record.partition_offset) + record.partition_size);
        offset = partition_next_offset(offset, &record);
    }
    // An end equal to the length passes and leaves no bytes for a trailer. The subtraction in
    // signature_find relies on this bound.
    if (end > img->len) return -1;
    *out = end;
    return 0;
}

// The id is the start of the key's SHA-512. It only tells keys apart; the proof is the signature
// itself.
void signature_key_id(const uint8_t pubkey[SIGNATURE_PUBKEY_LEN], uint8_t out[SIGNATURE_KEY_ID_LEN])
{
    uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, pubkey, SIGNATURE_PUBKEY_LEN);
    memcpy(out, digest, SIGNATURE_KEY_ID_LEN);
}

void signature_key_id_text(const uint8_t key_id[SIGNATURE_KEY_ID_LEN], char *out, size_t out_len)
{
    if (out_len == 0) return;
    out[0] = '\0';
    // sodium_bin2hex aborts the program when the buffer is too small, so a short one gets an empty
    // string instead.
    if (out_len < SIGNATURE_KEY_ID_TEXT_LEN) return;
    sodium_bin2hex(out, out_len, key_id, SIGNATURE_KEY_ID_LEN);
}

// Whether the n bytes at p begin the trailer magic (n below 4).
static bool magic_begins(const uint8_t *p, size_t n)
{
    uint8_t magic[sizeof SIGNATURE_MAGIC];
    memcpy(magic, &SIGNATURE_MAGIC, sizeof magic);
    return memcmp(p, magic, std::min(n, sizeof magic)) == 0;
}

// The bytes of a trailer of this format, or 0 for a format this device does not know.
static size_t trailer_len_of(uint32_t format)
{
    if (format == SIGNATURE_FORMAT) return sizeof(package_trailer);
    if (format == SIGNATURE_FORMAT_PLAIN) return sizeof(package_trailer_plain);
    return 0;
}

// Where the signature lies in a trailer of a known format: every byte before it is signed.
static size_t signed_trailer_len(uint32_t format)
{
    // Anything but SIGNATURE_FORMAT is taken as the plain layout, so the format must have passed
    // trailer_len_of first.
    return format == SIGNATURE_FORMAT ? offsetof(package_trailer, signature)
                                      : offsetof(package_trailer_plain, signature);
}

// Copies the trailer at p, whose format is known and whose bytes all lie in the image, into *out.
static void trailer_read(const uint8_t *p, uint32_t format, package_trailer *out)
{
    if (format == SIGNATURE_FORMAT) {
        memcpy(out, p, sizeof *out);
        return;
    }
    // Copied through a local because the trailer follows the extent at any alignment, and its
    // fields are then placed one by one since the two layouts differ.
    package_trailer_plain plain;
    memcpy(&plain, p, sizeof plain);
    out->magic = plain.magic;
    out->format = plain.format;
    memcpy(out->key_id, plain.key_id, sizeof out->key_id);
    // The plain format carries no counter, so its packages report 0.
    out->security_counter = 0;
    memcpy(out->signature, plain.signature, sizeof out->signature);
}

// Finds the trailer after the extent and copies it into info->trailer.
static signature_status signature_find(const rom_image *img, signature_info *info)
{
    if (package_extent(img, &info->extent) < 0) return SIGNATURE_NO_EXTENT;
    const uint8_t *after = img->data + info->extent;
    const uint64_t left = img->len - info->extent;
    // Compares only the bytes that are left: an image ending two bytes into the magic still
    // matches here and is reported as cut, not as unsigned.
    if (left == 0 || !magic_begins(after, static_cast<size_t>(std::min<uint64_t>(left, 4))))
        return SIGNATURE_MISSING;
    if (left < SIGNATURE_TRAILER_LEAD_LEN) return SIGNATURE_CUT;
    // Stored before the format is known to be valid, so that the log can name an unknown one.
    memcpy(&info->trailer.format, after + offsetof(package_trailer, format), sizeof info->trailer.format);
    const size_t len = trailer_len_of(info->trailer.format);
    if (len == 0) return SIGNATURE_FORMAT_UNKNOWN;
    if (left < len) return SIGNATURE_CUT;
    trailer_read(after, info->trailer.format, &info->trailer);
    // Set only after a whole trailer was copied; until then the key id in info is not from the
    // image.
    info->trailer_read = true;
    info->trailer_len = len;
    return SIGNATURE_GOOD;
}

// With a null pubkey, SIGNATURE_GOOD means only that a complete trailer of a known format was
// found, not that its signature holds.
signature_status signature_check(const rom_image *img, const uint8_t *pubkey, signature_info *info)
{
    // Cleared first because the caller logs fields of info after failures too, whichever step
    // returned.
    memset(info, 0, sizeof *info);
    info->status = signature_find(img, info);
    if (info->status != SIGNATURE_GOOD || !pubkey) return info->status;
    if (sodium_init() < 0) return info->status = SIGNATURE_NO_LIBRARY;

    uint8_t key_id[SIGNATURE_KEY_ID_LEN];
    signature_key_id(pubkey, key_id);
    // Compared before verifying, so a package signed with another key is told apart from a damaged
    // one.
    if (memcmp(key_id, info->trailer.key_id, sizeof key_id) != 0) return info->status = SIGNATURE_OTHER_KEY;
    // The signed message runs from the image start to the signature: it lies in one piece in place.
    const uint64_t signed_len = info->extent + signed_trailer_len(info->trailer.format);
    // signed_len is both the message length and the signature's offset. The format, key id and
    // counter lie before it, so changing any of them breaks the signature.
    const uint8_t *signature = img->data + signed_len;
    if (crypto_sign_verify_detached(signature, img->data, signed_len, pubkey) != 0)
        return info->status = SIGNATURE_BAD;
    return SIGNATURE_GOOD;
}

int package_signature_verify(const uint8_t *image, size_t image_len, uint64_t *security_counter)
{
    // Zeroed up front, so a refused package never hands its counter to the caller.
    if (security_counter) *security_counter = 0;
    // With no key built in, nothing is checked and the call returns success with counter 0.
    if (UPGRADER_PACKAGE_PUBKEY_LEN == 0) return 0;
    const rom_image img{image, image_len};
    signature_info info;
    const signature_status status = signature_check(&img, UPGRADER_PACKAGE_PUBKEY, &info);
    char id[SIGNATURE_KEY_ID_TEXT_LEN];
    signature_key_id_text(info.trailer.key_id, id, sizeof id);
    if (status == SIGNATURE_GOOD) {
        log_info("package_signature_verify: signed by key %s, signature good, security counter %" PRIu64 "\n",
                 id, info.trailer.security_counter);
        if (security_counter) *security_counter = info.trailer.security_counter;
        return 0;
    }
    if (status == SIGNATURE_OTHER_KEY) {
        uint8_t own[SIGNATURE_KEY_ID_LEN];
        signature_key_id(UPGRADER_PACKAGE_PUBKEY, own);
        char own_id[SIGNATURE_KEY_ID_TEXT_LEN];
        signature_key_id_text(own, own_id, sizeof own_id);
        log_error("package_signature_verify: signed by key %s, this device takes key %s\n", id, own_id);
    } else if (info.trailer_read) {
        // Reached when the trailer was read but the signature does not hold or libsodium did not
        // start.
        log_error("package_signature_verify: key %s: %s\n", id, signature_status_text(status));
    } else if (status == SIGNATURE_FORMAT_UNKNOWN) {
        log_error("package_signature_verify: %s (format %" PRIu32 ")\n", signature_status_text(status),
                  info.trailer.format);
    } else {
        log_error("package_signature_verify: %s (extent %" PRIu64 " of %zu bytes)\n",
                  signature_status_text(status), info.extent, image_len);
    }
    log_error("%s", UPD_MSG_ROM_SIGNATURE_ERR);
    return UPG_ERR_SIGNATURE;
}

// The caller must provide room for a whole package_trailer behind extent; no length is passed in
// to check it against.
int signature_sign(uint8_t *image, uint64_t extent, uint64_t security_counter,
                   const uint8_t secret_key[SIGNATURE_SECRET_LEN])
{
    if (sodium_init() < 0) return -1;
    package_trailer trailer{};
    trailer.magic = SIGNATURE_MAGIC;
    trailer.format = SIGNATURE_FORMAT;
    trailer.security_counter = security_counter;
    // libsodium's secret key ends with the public key.
    signature_key_id(secret_key + SIGNATURE_SEED_LEN, trailer.key_id);
    const size_t signed_trailer = signed_trailer_len(SIGNATURE_FORMAT);
    // The fields go into the image before signing because they are part of the message.
    // crypto_sign_detached then writes the signature directly behind them.
    memcpy(image + extent, &trailer, signed_trailer);
    const uint64_t signed_len = extent + signed_trailer;
    return crypto_sign_detached(image + signed_len, nullptr, image, signed_len, secret_key) == 0 ? 0 : -1;
}

const char *signature_status_text(signature_status status)
{
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a status added without a text.
    switch (status) {
    case SIGNATURE_GOOD:
        return "signature good";
    case SIGNATURE_NO_EXTENT:
        return "not a package whose records lie inside the image";
    case SIGNATURE_MISSING:
        return "no signature after the package";
    case SIGNATURE_CUT:
        return "signature trailer cut short";
    case SIGNATURE_FORMAT_UNKNOWN:
        return "signature trailer of an unknown format";
    case SIGNATURE_OTHER_KEY:
        return "signed by another key";
    case SIGNATURE_BAD:
        return "signature does not hold";
    case SIGNATURE_NO_LIBRARY:
        return "libsodium did not start";
    }
    return "unknown signature status";
}

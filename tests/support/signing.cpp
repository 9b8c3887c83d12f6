/*
 * Derives an Ed25519 key pair from a hex seed and appends a signature to its own copy of the
 * image, through rompack_sign or with a trailer laid out by hand.
 */
#include "tests/support/signing.h"

#include "tools/rompack/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

std::vector<uint8_t> key_bytes(const char *hex)
{
    std::vector<uint8_t> out(32);
    size_t decoded = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex, strlen(hex), nullptr, &decoded, nullptr), 0);
    // Too few digits still decode without an error, so the length is checked separately.
    EXPECT_EQ(decoded, out.size()) << hex;
    return out;
}

std::vector<uint8_t> signed_image(std::vector<uint8_t> image, const char *seed_hex, uint64_t security_counter)
{
    const std::vector<uint8_t> seed = key_bytes(seed_hex);
    uint8_t pubkey[SIGNATURE_PUBKEY_LEN], secret_key[SIGNATURE_SECRET_LEN];
    crypto_sign_seed_keypair(pubkey, secret_key, seed.data());
    size_t dropped = 0;
    char err[192] = {};
    if (rompack_sign(&image, secret_key, security_counter, &dropped, err, sizeof err) < 0) {
        ADD_FAILURE() << err;
        return {};
    }
    return image;
}

std::vector<uint8_t> plain_signed_image(std::vector<uint8_t> image, const char *seed_hex)
{
    const std::vector<uint8_t> seed = key_bytes(seed_hex);
    uint8_t pubkey[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pubkey, secret_key, seed.data());
    uint8_t digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, pubkey, sizeof pubkey);
    const uint8_t lead[] = {'N', 'G', 'I', 'S', 1, 0, 0, 0};
    image.insert(image.end(), lead, lead + sizeof lead);
    // The key id is the first 8 bytes of the public key's SHA-512.
    image.insert(image.end(), digest, digest + 8);
    uint8_t signature[crypto_sign_BYTES];
    // Signed before the signature is appended, because it covers the image, lead and key id: a
    // 1000-byte image has 1016 bytes signed and grows to 1080.
    crypto_sign_detached(signature, nullptr, image.data(), image.size(), secret_key);
    image.insert(image.end(), signature, signature + sizeof signature);
    return image;
}

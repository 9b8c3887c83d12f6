#pragma once
// Signing keys and signed packages for the suites. The keys are the first two test keys of RFC 8032
// (Ed25519), so their public halves come from outside this code. A keyed test build is configured
// with TEST_PACKAGE_PUBKEY_HEX as UPGRADER_PACKAGE_PUBKEY (scripts/test.sh).

#include <cstdint>
#include <vector>

inline constexpr char TEST_PACKAGE_SEED_HEX[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char TEST_PACKAGE_PUBKEY_HEX[] =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
inline constexpr char OTHER_PACKAGE_SEED_HEX[] =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
inline constexpr char OTHER_PACKAGE_PUBKEY_HEX[] =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// The image signed with the key of this seed (64 hex digits) and this security counter by the release
// tool's own signer; a package that cannot be signed is a test failure and gives an empty image.
std::vector<uint8_t> signed_image(std::vector<uint8_t> image, const char *seed_hex = TEST_PACKAGE_SEED_HEX,
                                  uint64_t security_counter = 0);
// The image (a package whose extent is its whole length) followed by the older trailer without a
// counter: "NGIS", format 1, key id and the signature of all that, made here with libsodium alone.
std::vector<uint8_t> plain_signed_image(std::vector<uint8_t> image,
                                        const char *seed_hex = TEST_PACKAGE_SEED_HEX);
// The 32 bytes of a key given in hex.
std::vector<uint8_t> key_bytes(const char *hex);

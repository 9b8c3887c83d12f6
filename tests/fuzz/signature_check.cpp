// The signature trailer's reader over random and mutated packages: the extent walk and the trailer
// search never read outside the image (each image is a buffer of exactly its length, so ASan sees any
// overrun). Each input is tried as a whole image and as edits laid over a signed package, which reach
// the trailer; the first byte's low bit chooses a check with the key or only the read.
#include "tools/rompack/rompack.h"
#include "upgrader/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

static std::vector<uint8_t> signed_base;
static uint8_t pubkey[SIGNATURE_PUBKEY_LEN];

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (sodium_init() < 0) return 0;
    uint8_t seed[SIGNATURE_SEED_LEN], secret[SIGNATURE_SECRET_LEN];
    memset(seed, 7, sizeof seed);
    crypto_sign_seed_keypair(pubkey, secret, seed);
    rompack_recipe recipe;
    rompack_partition_recipe p;
    p.partition_id = 2;
    p.data.assign(64, 0x5A);
    recipe.partitions = {p, p};
    char err[192];
    if (rompack_build(recipe, &signed_base, nullptr, err, sizeof err) < 0) return 0;
    const uint64_t extent = signed_base.size();
    signed_base.resize(signed_base.size() + SIGNATURE_TRAILER_LEN);
    if (signature_sign(signed_base.data(), extent, 5, secret) < 0) signed_base.clear();
    return 0;
}

// The input as a whole image, and laid over the signed package (so the walk reaches the trailer).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<uint8_t> image(data, data + size);
        if (pass == 1) {
            image = signed_base;
            for (size_t i = 0; i + 1 < size && !image.empty(); i += 2)
                image[data[i] * 7 % image.size()] = data[i + 1];
            if (size && !image.empty()) image.resize(image.size() - data[0] % (SIGNATURE_TRAILER_LEN + 1));
        }
        const rom_image img{image.empty() ? nullptr : image.data(), image.size()};
        signature_info info;
        signature_check(&img, size && (data[0] & 1) ? pubkey : nullptr, &info);
    }
    return 0;
}

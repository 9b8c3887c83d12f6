#include "libupgrader/devinfo/cipher.h"

static constexpr uint32_t DELTA = 0x9E3779B9;

static uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// One half-round's mix of the other half: the three terms are added.
static uint32_t mix(uint32_t half, uint32_t sum, uint32_t key_word)
{
    return ((half << 4) ^ (half >> 5)) + (half ^ sum) + key_word;
}

static void encipher_block(uint8_t *block, const uint32_t k[4], int cycles)
{
    uint32_t left = load_be32(block), right = load_be32(block + 4), sum = 0;
    for (int i = 0; i < cycles; i++) {
        left += mix(right, sum, k[sum & 3]);
        sum += DELTA;
        right += mix(left, sum, k[(sum >> 11) & 3]);
    }
    store_be32(block, left);
    store_be32(block + 4, right);
}

static void decipher_block(uint8_t *block, const uint32_t k[4], int cycles)
{
    uint32_t left = load_be32(block), right = load_be32(block + 4);
    uint32_t sum = DELTA * (uint32_t)cycles; // modulo 2^32, as the encipher's sum ends
    for (int i = 0; i < cycles; i++) {
        right -= mix(left, sum, k[(sum >> 11) & 3]);
        sum -= DELTA;
        left -= mix(right, sum, k[sum & 3]);
    }
    store_be32(block, left);
    store_be32(block + 4, right);
}

// Runs one block routine over the buffer; the block is copied first so out may alias in.
static int run_blocks(const uint8_t *in, size_t length, uint8_t *out, const uint8_t key[16], int cycles,
                      void (*one)(uint8_t *, const uint32_t *, int))
{
    if (length % DEVINFO_BLOCK_LEN != 0) return -1;
    const uint32_t k[4] = {load_be32(key), load_be32(key + 4), load_be32(key + 8), load_be32(key + 12)};
    for (size_t off = 0; off < length; off += DEVINFO_BLOCK_LEN) {
        uint8_t block[DEVINFO_BLOCK_LEN];
        for (size_t i = 0; i < DEVINFO_BLOCK_LEN; i++)
            block[i] = in[off + i];
        one(block, k, cycles);
        for (size_t i = 0; i < DEVINFO_BLOCK_LEN; i++)
            out[off + i] = block[i];
    }
    return 0;
}

int devinfo_encipher(const uint8_t *in, size_t length, uint8_t *out, const uint8_t key[16], int cycles)
{
    return run_blocks(in, length, out, key, cycles, encipher_block);
}

int devinfo_decipher(const uint8_t *in, size_t length, uint8_t *out, const uint8_t key[16], int cycles)
{
    return run_blocks(in, length, out, key, cycles, decipher_block);
}

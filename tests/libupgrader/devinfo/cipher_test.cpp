// The store's block cipher on buffers: known answers worked out by hand from the round definition,
// the difference from standard XTEA, and the buffer rules.
#include "libupgrader/devinfo/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const uint8_t TEST_KEY[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

std::string hex(const uint8_t *p, size_t n)
{
    static const char D[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += D[p[i] >> 4];
        s += D[p[i] & 15];
    }
    return s;
}

TEST(DevinfoCipher, KnownBlocksWithAddedTerms)
{
    struct row {
        uint8_t plain[8];
        const char *sealed;
        const char *standard_xtea;
    };
    const row rows[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "b6ad0f050b8bfd4c", "47d81523624374be"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "debe69204880190c", "8bf8d6453474e8c3"},
        {{'<', '?', 'x', 'm', 'l', ' ', 'v', 'e'}, "9356854b4021621b", "68e93f6a415ed7c1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(hex(r.plain, 8));
        uint8_t out[8];
        ASSERT_EQ(devinfo_encipher(r.plain, 8, out, TEST_KEY, 8), 0);
        EXPECT_EQ(hex(out, 8), r.sealed);
        EXPECT_NE(hex(out, 8), r.standard_xtea); // a standard XTEA reads none of these files
        uint8_t back[8];
        ASSERT_EQ(devinfo_decipher(out, 8, back, TEST_KEY, 8), 0);
        EXPECT_EQ(hex(back, 8), hex(r.plain, 8));
    }
}

TEST(DevinfoCipher, BlocksAreIndependentAndInPlace)
{
    // Two equal blocks seal to the same bytes: each block stands alone at its own offset.
    uint8_t buf[24] = {};
    memcpy(buf + 16, "<?xml ve", 8);
    ASSERT_EQ(devinfo_encipher(buf, sizeof buf, buf, TEST_KEY, 8), 0);
    EXPECT_EQ(hex(buf, 8), "b6ad0f050b8bfd4c");
    EXPECT_EQ(hex(buf + 8, 8), "b6ad0f050b8bfd4c");
    EXPECT_EQ(hex(buf + 16, 8), "9356854b4021621b");
    ASSERT_EQ(devinfo_decipher(buf, sizeof buf, buf, TEST_KEY, 8), 0);
    EXPECT_EQ(memcmp(buf + 16, "<?xml ve", 8), 0);
    EXPECT_EQ(hex(buf, 16), std::string(32, '0'));
}

TEST(DevinfoCipher, RefusesPartialBlocksAndChangesNothing)
{
    for (size_t len : {1u, 7u, 9u, 15u}) {
        SCOPED_TRACE(len);
        uint8_t in[16], out[16];
        memset(in, 0x5a, sizeof in);
        memset(out, 0xa5, sizeof out);
        EXPECT_EQ(devinfo_encipher(in, len, out, TEST_KEY, 8), -1);
        EXPECT_EQ(devinfo_decipher(in, len, out, TEST_KEY, 8), -1);
        for (uint8_t b : out)
            EXPECT_EQ(b, 0xa5);
    }
    uint8_t none[1] = {0x11};
    EXPECT_EQ(devinfo_encipher(none, 0, none, TEST_KEY, 8), 0); // no blocks, nothing to do
    EXPECT_EQ(none[0], 0x11);
}

TEST(DevinfoCipher, RoundTripsLongText)
{
    uint8_t text[8 * 40];
    for (size_t i = 0; i < sizeof text; i++)
        text[i] = (uint8_t)(i * 37 + 11);
    uint8_t sealed[sizeof text], back[sizeof text];
    ASSERT_EQ(devinfo_encipher(text, sizeof text, sealed, TEST_KEY, 8), 0);
    EXPECT_NE(memcmp(sealed, text, sizeof text), 0);
    ASSERT_EQ(devinfo_decipher(sealed, sizeof sealed, back, TEST_KEY, 8), 0);
    EXPECT_EQ(memcmp(back, text, sizeof text), 0);
}

} // namespace

// Package signatures: the trailer's bytes, the extent the signature covers, and a device built
// without a key, which takes signed and unsigned packages alike. The device built with a key has its
// own suite (tests/keyed/), run from a keyed build.
#include "upgrader/signature.h"

#include "libipc/log.h"
#include "tests/support/e2e.h"
#include "tests/support/files.h"
#include "tests/support/signing.h"
#include "upgrader_settings.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

void put_u32(std::vector<uint8_t> *image, size_t at, uint32_t value)
{
    memcpy(image->data() + at, &value, sizeof value);
}

// A package of 200 bytes made by hand: a header of size 128 with one partition record at 140 whose 16
// bytes of data end the ROM region at 200. Every other byte is a pattern; the check words are not
// set, since the signature does not care. len bytes long (room after the package).
std::vector<uint8_t> hand_package(size_t len = 200)
{
    std::vector<uint8_t> image(len);
    for (size_t i = 0; i < len; ++i)
        image[i] = static_cast<uint8_t>(i * 7 + 3);
    put_u32(&image, 0, ROM_MAGIC);
    put_u32(&image, 4, 128); // rom_header_size
    put_u32(&image, 20, 1);  // partition_num
    put_u32(&image, 36, 60); // rom_size: the record and the data
    put_u32(&image, 140, PARTITION_MAGIC);
    put_u32(&image, 144, 32);  // partition_header_size
    put_u32(&image, 172, 16);  // partition_size
    put_u32(&image, 180, 184); // partition_offset
    return image;
}

std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    size_t n = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.c_str(), hex.size(), nullptr, &n, nullptr), 0);
    out.resize(n);
    return out;
}

} // namespace

// The trailer of the hand-made package signed with the first RFC 8032 test key, as computed by
// OpenSSL (openssl pkeyutl -sign -rawin over bytes 0 to 216) and sha512sum of the public key: magic
// "NGIS", format 1, key id, signature.
TEST(SignatureFormat, TrailerOfAFixedKeyAndPackageIsKnown)
{
    const std::vector<uint8_t> expected =
        from_hex("4e47495301000000"
                 "0e02a50225b4baaa"
                 "a5ef71cc855e410186ac9e7d55a6ede8ecb24e68179a067c769e6a41d08c560f"
                 "7e9677eda10c54d1bf417e75d2a2302e62168832d7b65ee4a9a722f36087c80d");
    const std::vector<uint8_t> package = hand_package();
    const std::vector<uint8_t> image = signed_image(package);
    ASSERT_EQ(image.size(), 280u);
    EXPECT_TRUE(std::equal(package.begin(), package.end(), image.begin())); // the package is untouched
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 200, image.end()), expected);

    const rom_image img{image.data(), image.size()};
    signature_info info;
    EXPECT_EQ(signature_check(&img, key_bytes(TEST_PACKAGE_PUBKEY_HEX).data(), &info), SIGNATURE_GOOD);
    EXPECT_EQ(info.extent, 200u);
    EXPECT_EQ(signature_check(&img, key_bytes(OTHER_PACKAGE_PUBKEY_HEX).data(), &info), SIGNATURE_OTHER_KEY);
}

TEST(SignatureFormat, ExtentIsTheFurthestEndTheRecordsName)
{
    struct row {
        const char *name;
        std::vector<std::pair<size_t, uint32_t>> words; // offset, value put over the hand package
        size_t len;
        int rc;
        uint64_t extent;
    };
    const row rows[] = {
        {"the hand package", {}, 400, 0, 200},
        {"ROM region past the data", {{36, 200}}, 400, 0, 340},
        {"data after the ROM region", {{180, 300}}, 400, 0, 316},
        {"a record larger than it is read", {{144, 200}}, 400, 0, 352},
        {"a larger header, no partitions", {{4, 200}, {20, 0}}, 400, 0, 272},
        {"a clear header shorter than the copy", {{4, 100}, {20, 0}, {36, 0}}, 400, 0, 140},
        {"exactly as long as the package", {}, 200, 0, 200},
        {"one byte short", {}, 199, -1, 0},
        {"data past the end", {{180, 390}}, 400, -1, 0},
        {"an offset that would wrap in 32 bits", {{180, 0xFFFFFFF0}, {172, 0x20}}, 400, -1, 0},
        {"17 partitions", {{20, 17}}, 400, -1, 0},
        {"not a package", {{0, 0}}, 400, -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> image = hand_package(400);
        for (const auto &w : r.words)
            put_u32(&image, w.first, w.second);
        const rom_image img{image.data(), r.len};
        uint64_t extent = 0;
        EXPECT_EQ(package_extent(&img, &extent), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(extent, r.extent);
        }
    }
    const std::vector<uint8_t> short_image(139, 0);
    const rom_image img{short_image.data(), short_image.size()};
    uint64_t extent = 0;
    EXPECT_EQ(package_extent(&img, &extent), -1);
}

// Every signed byte, changed alone, breaks the signature: the package, the trailer's magic, format and
// key id, and the signature itself.
TEST(SignatureFormat, EachSignedByteIsCovered)
{
    const std::vector<uint8_t> image = signed_image(build(valid_recipe()));
    const std::vector<uint8_t> key = key_bytes(TEST_PACKAGE_PUBKEY_HEX);
    ASSERT_FALSE(image.empty());
    for (size_t at = 0; at < image.size(); ++at) {
        std::vector<uint8_t> changed = image;
        changed[at] ^= 0x01;
        const rom_image img{changed.data(), changed.size()};
        signature_info info;
        ASSERT_NE(signature_check(&img, key.data(), &info), SIGNATURE_GOOD) << "byte " << at;
    }
}

// Without a key built in the device never looks for a signature: it returns 0 and logs nothing,
// whatever follows the package.
TEST(SignatureKeyless, TheDeviceCheckTakesEveryPackageSilently)
{
    if (UPGRADER_PACKAGE_PUBKEY_LEN != 0) GTEST_SKIP() << "this build has a package key";
    const std::string path = temp_file("signaturetest");
    ASSERT_FALSE(path.empty());
    log_open("upgrader", 7, LOG_TO_FILE, path.c_str());
    const std::vector<uint8_t> unsigned_package = build(valid_recipe());
    std::vector<uint8_t> other = signed_image(unsigned_package, OTHER_PACKAGE_SEED_HEX);
    other.back() ^= 1;
    for (const std::vector<uint8_t> &image : {unsigned_package, signed_image(unsigned_package), other})
        EXPECT_EQ(package_signature_verify(image.data(), image.size()), 0);
    log_close();
    EXPECT_EQ(file_text(path), "");
    unlink(path.c_str());
}

TEST(SignatureKeyless, ADeviceWithoutAKeyBurnsASignedPackage)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    if (UPGRADER_PACKAGE_PUBKEY_LEN != 0) GTEST_SKIP() << "this build has a package key";
    const rompack_recipe recipe = e2e_recipe();
    for (bool shm : {false, true}) {
        SCOPED_TRACE(shm ? "shared memory" : "file");
        e2e_device dev;
        dev.put_package(signed_image(build(recipe)));
        if (shm) dev.box().options().shm_package = dev.box().path(E2E_PACKAGE);
        const std::vector<std::string> argv = shm ? std::vector<std::string>{E2E_UPGRADER}
                                                  : std::vector<std::string>{E2E_UPGRADER, E2E_PACKAGE};
        EXPECT_EQ(dev.run(argv), 0);
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        EXPECT_TRUE(e2e_has(dev.syslog(), "upgrader-1 completed!")) << e2e_join(dev.syslog());
        const std::vector<uint8_t> &data = recipe.partitions[0].data;
        EXPECT_EQ(dev.flash(2).substr(0, data.size()), std::string(data.begin(), data.end()));
    }
}

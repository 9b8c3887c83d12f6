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

// The trailer of the hand-made package signed with the first RFC 8032 test key and security counter
// 0x0102030405060708, as computed by OpenSSL (openssl pkeyutl -sign -rawin over bytes 0 to 224) and
// sha512sum of the public key: magic "NGIS", format 2, key id, the counter (little-endian), signature.
TEST(SignatureFormat, TrailerOfAFixedKeyAndPackageIsKnown)
{
    const std::vector<uint8_t> expected =
        from_hex("4e47495302000000"
                 "0e02a50225b4baaa"
                 "0807060504030201"
                 "f918e38c79b4811389b85561fd887f09e7c25b397f62528219d5f05c5f9b867d"
                 "7c3be02c26adb9c196ade262ad2db6cdd0b77cfa05cb1324081dd5968760e007");
    const std::vector<uint8_t> package = hand_package();
    const std::vector<uint8_t> image = signed_image(package, TEST_PACKAGE_SEED_HEX, 0x0102030405060708);
    ASSERT_EQ(image.size(), 288u);
    EXPECT_TRUE(std::equal(package.begin(), package.end(), image.begin())); // the package is untouched
    EXPECT_EQ(std::vector<uint8_t>(image.begin() + 200, image.end()), expected);

    const rom_image img{image.data(), image.size()};
    signature_info info;
    EXPECT_EQ(signature_check(&img, key_bytes(TEST_PACKAGE_PUBKEY_HEX).data(), &info), SIGNATURE_GOOD);
    EXPECT_EQ(info.extent, 200u);
    EXPECT_EQ(info.trailer.security_counter, 0x0102030405060708u);
    EXPECT_EQ(signature_check(&img, key_bytes(OTHER_PACKAGE_PUBKEY_HEX).data(), &info), SIGNATURE_OTHER_KEY);
}

// The older trailer of the same package, also from OpenSSL: no counter, the signature after the key
// id. It still holds, as counter 0; and neither trailer can be passed off as the other, so a counted
// package cannot lose its counter by a changed format word.
TEST(SignatureFormat, APlainTrailerHoldsAsCounterZeroAndFormatsDoNotMix)
{
    const std::vector<uint8_t> plain =
        from_hex("4e47495301000000"
                 "0e02a50225b4baaa"
                 "a5ef71cc855e410186ac9e7d55a6ede8ecb24e68179a067c769e6a41d08c560f"
                 "7e9677eda10c54d1bf417e75d2a2302e62168832d7b65ee4a9a722f36087c80d");
    std::vector<uint8_t> plain_image = hand_package();
    plain_image.insert(plain_image.end(), plain.begin(), plain.end());
    const std::vector<uint8_t> counted = signed_image(hand_package(), TEST_PACKAGE_SEED_HEX, 9);
    auto with_format = [](std::vector<uint8_t> image, uint8_t format, size_t room = 0) {
        image[200 + 4] = format;
        image.resize(image.size() + room, 0);
        return image;
    };
    struct row {
        const char *name;
        std::vector<uint8_t> image;
        signature_status status;
        uint64_t counter;
        size_t trailer_len;
    };
    const row rows[] = {
        {"format 1", plain_image, SIGNATURE_GOOD, 0, 80},
        {"format 1 with bytes after it", with_format(plain_image, 1, 8), SIGNATURE_GOOD, 0, 80},
        {"format 2", counted, SIGNATURE_GOOD, 9, 88},
        {"format 2 relabelled 1", with_format(counted, 1), SIGNATURE_BAD, 0, 80},
        {"format 1 relabelled 2", with_format(plain_image, 2, 8), SIGNATURE_BAD, 0, 88},
        {"format 1 relabelled 2, no room for a counter", with_format(plain_image, 2), SIGNATURE_CUT, 0, 0},
        {"format 3", with_format(counted, 3), SIGNATURE_FORMAT_UNKNOWN, 0, 0},
        {"format 0", with_format(plain_image, 0), SIGNATURE_FORMAT_UNKNOWN, 0, 0},
    };
    const std::vector<uint8_t> key = key_bytes(TEST_PACKAGE_PUBKEY_HEX);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const rom_image img{r.image.data(), r.image.size()};
        signature_info info;
        EXPECT_EQ(signature_check(&img, key.data(), &info), r.status);
        EXPECT_EQ(info.trailer_read, r.trailer_len != 0);
        EXPECT_EQ(info.trailer_len, r.trailer_len);
        if (r.status == SIGNATURE_GOOD) {
            EXPECT_EQ(info.trailer.security_counter, r.counter);
        }
    }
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

// Every signed byte, changed alone, breaks the signature: the package, the trailer's magic, format,
// key id and security counter, and the signature itself.
TEST(SignatureFormat, EachSignedByteIsCovered)
{
    const std::vector<uint8_t> image = signed_image(build(valid_recipe()), TEST_PACKAGE_SEED_HEX, 5);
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

// It neither checks nor records security counters either: a package counted 5 burns over a record
// of 9 (file mode) and leaves a record of 3 as it was (shared memory).
TEST(SignatureKeyless, ADeviceWithoutAKeyBurnsASignedPackage)
{
    if (!sandbox::available()) GTEST_SKIP() << "needs the device sandbox";
    if (UPGRADER_PACKAGE_PUBKEY_LEN != 0) GTEST_SKIP() << "this build has a package key";
    const rompack_recipe recipe = e2e_recipe();
    for (bool shm : {false, true}) {
        SCOPED_TRACE(shm ? "shared memory" : "file");
        e2e_device dev;
        const std::string recorded = shm ? "3\n" : "9\n";
        dev.box().write("/config/upgrader_security_counter", recorded);
        dev.put_package(signed_image(build(recipe), TEST_PACKAGE_SEED_HEX, 5));
        if (shm) dev.box().options().shm_package = dev.box().path(E2E_PACKAGE);
        const std::vector<std::string> argv = shm ? std::vector<std::string>{E2E_UPGRADER}
                                                  : std::vector<std::string>{E2E_UPGRADER, E2E_PACKAGE};
        EXPECT_EQ(dev.run(argv), 0);
        EXPECT_EQ(dev.reboots(), std::vector<std::string>{"/tmp/reboot2 -f"});
        EXPECT_TRUE(e2e_has(dev.syslog(), "upgrader-1 completed!")) << e2e_join(dev.syslog());
        const std::vector<uint8_t> &data = recipe.partitions[0].data;
        EXPECT_EQ(dev.flash(2).substr(0, data.size()), std::string(data.begin(), data.end()));
        EXPECT_EQ(dev.box().read("/config/upgrader_security_counter"), recorded);
        EXPECT_FALSE(e2e_has(dev.syslog(), "rollback_")) << e2e_join(dev.syslog());
    }
}

// The store on its fixed paths (/dev/configdata, /flash/apps/configdata.bak and .flag, the
// fallback document file), each case in a fresh device root: variables, key slots, id and MAC,
// the stored form, init's sources and the recovery of a save that was cut short.
#include "libupgrader/devinfo/cipher.h"
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "tests/support/sandbox.h"
#include "upgrader/fileops.h"
#include "upgrader_settings.h"

#include "tests/support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char STORE[] = "/dev/configdata";
const char BACKUP[] = "/flash/apps/configdata.bak";
const char FLAG[] = "/flash/apps/configdata.flag";

const char DOC_A[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><config version=\"1.16\">"
                     "<param name=\"id\" value=\"\" /><param name=\"mac\" value=\"\" />"
                     "<exten><param name=\"owner\" value=\"a\" /></exten></config>";
const char DOC_B[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><config version=\"1.16\">"
                     "<param name=\"id\" value=\"\" /><param name=\"mac\" value=\"\" />"
                     "<exten><param name=\"owner\" value=\"b\" /></exten></config>";

/* ---- stored form, built and read with the cipher (its known answers are tested on their own) ---- */

std::string sealed(const std::string &xml)
{
    std::string region = xml;
    region.append((8 - region.size() % 8) % 8, '\0');
    region.append(8, '\0'); // end block
    auto *p = reinterpret_cast<uint8_t *>(region.data());
    devinfo_encipher(p, region.size(), p, DEVINFO_CIPHER_KEY, 8);
    return region;
}

// A text filled up to whole blocks, not enciphered.
std::string plain_blocks(const std::string &text)
{
    return text + std::string((8 - text.size() % 8) % 8 + 8, '\0');
}

std::string slots(char fill0 = '\0', char fill1 = '\0')
{
    return std::string(128, fill0) + std::string(128, fill1);
}

std::string store_image(const std::string &xml, const std::string &tail = "")
{
    return slots() + sealed(xml) + tail;
}

// The document text in a store image: the region deciphered up to the first zero byte.
std::string stored_bytes(const std::string &image)
{
    if (image.size() <= 256) return "";
    std::string region = image.substr(256);
    region.resize(region.size() / 8 * 8);
    auto *p = reinterpret_cast<uint8_t *>(region.data());
    devinfo_decipher(p, region.size(), p, DEVINFO_CIPHER_KEY, 8);
    return std::string(region.c_str());
}

// The same with the writer's line wraps between attributes turned into blanks, for searching.
std::string stored_text(const std::string &image)
{
    std::string text = stored_bytes(image);
    for (char &c : text)
        if (c == '\n') c = ' ';
    return text;
}

/* ---- inside the root ---- */

void put_file(const char *path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

bool exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The exit status a body gives back: non-zero once a check failed.
int status(void)
{
    return ::testing::Test::HasFailure() ? 1 : 0;
}

// Runs fn in a new process, as a later start of a program on the device would.
int in_new_process(int (*fn)(void))
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string variable(const char *name)
{
    char buf[DEVINFO_VALUE_MAX + 2];
    if (kiv_devinfo_get_exten_variable(name, buf, sizeof buf) != 0) return "(missing)";
    return buf;
}

class DevinfoStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sandbox::available()) GTEST_SKIP() << "no user namespaces here";
    }
    int logged(const sandbox &sb, const std::string &text)
    {
        int n = 0;
        for (const std::string &line : sb.syslog_lines())
            if (line.find(text) != std::string::npos) n++;
        return n;
    }
};

/* ---- extension variables ---- */

TEST_F(DevinfoStore, VariablesReadCutEmptyAndMissing)
{
    sandbox sb;
    sb.write(STORE,
             store_image("<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" value=\"\"/>"
                         "<param name=\"mac\" value=\"\"/><param name=\"os\" value=\"uclinux\"/><exten>"
                         "<param name=\"long\" value=\"abcdefghijklmnopqrst\"/>"
                         "<param name=\"empty\" value=\"\"/><param name=\"bare\"/></exten></config>"));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        char out[16];
        EXPECT_EQ(kiv_devinfo_get_exten_variable("long", out, sizeof out), 0);
        EXPECT_STREQ(out, "abcdefghijklmn"); // 14 characters in a 16-byte buffer
        EXPECT_EQ(kiv_devinfo_get_exten_variable("long", out, 2), 0);
        EXPECT_STREQ(out, "");
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kiv_devinfo_get_exten_variable("long", out, 1), 0);
        EXPECT_EQ(out[0], '\0');
        EXPECT_EQ(out[1], 'x');
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kiv_devinfo_get_exten_variable("empty", out, sizeof out), 0);
        EXPECT_STREQ(out, "");
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kiv_devinfo_get_exten_variable("missing", out, sizeof out), -1);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(kiv_devinfo_get_exten_variable("bare", out, sizeof out), -1); // no value attribute
        EXPECT_EQ(kiv_devinfo_get_exten_variable("os", out, sizeof out), -1);   // a device param
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kiv_devinfo_get_exten_variable("long", out, 0), -1);
        EXPECT_EQ(out[0], 'x'); // size 0: untouched
        EXPECT_EQ(kiv_devinfo_get_exten_variable(nullptr, out, sizeof out), -1);
        return status();
    }),
              0);
}

TEST_F(DevinfoStore, VariablesSetSaveAndSurviveARestart)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("SW_protect", "1"), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("special", "a&b <c> \"d\" 'e'"), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("os", "mine"), 0); // an exten variable, not the device param
        EXPECT_EQ(kiv_devinfo_set_exten_variable("cleared", nullptr), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), 0);
        EXPECT_FALSE(exists(BACKUP));
        EXPECT_FALSE(exists(FLAG));
        EXPECT_EQ(in_new_process([] {
                      EXPECT_EQ(kiv_devinfo_init(), 0);
                      EXPECT_EQ(variable("SW_protect"), "1");
                      EXPECT_EQ(variable("special"), "a&b <c> \"d\" 'e'");
                      EXPECT_EQ(variable("os"), "mine");
                      EXPECT_EQ(variable("cleared"), "");
                      EXPECT_EQ(variable("owner"), "c");
                      return status();
                  }),
                  0);
        return status();
    }),
              0);
    std::string text = stored_text(sb.read(STORE));
    EXPECT_NE(text.find("value=\"a&amp;b &lt;c&gt; &quot;d&quot; 'e'\""), std::string::npos) << text;
    EXPECT_EQ(logged(sb, "fsync "), 0) << "every file and folder of these saves reached the disk";
}

TEST_F(DevinfoStore, VariablesRefusedByTheTestLeaveTheFileAlone)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    const std::string before = sb.read(STORE);
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        const std::string name128(128, 'n'), value1024(1024, 'v');
        EXPECT_EQ(kiv_devinfo_set_exten_variable(name128.c_str(), "1"), -1);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("n", value1024.c_str()), -1);
        EXPECT_EQ(kiv_devinfo_set_exten_variable(nullptr, "1"), -1);
        return status();
    }),
              0);
    EXPECT_EQ(sb.read(STORE), before);
    EXPECT_EQ(logged(sb, "too large name[" + std::string(128, 'n') + "]"), 1);
    EXPECT_EQ(logged(sb, "too large value[" + std::string(1024, 'v') + "]"), 1);
    EXPECT_EQ(logged(sb, "test exten variable name[" + std::string(128, 'n') + "],value[1] fail"), 1);
}

TEST_F(DevinfoStore, SameValueStillRewritesTheStoreFile)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        put_file(STORE, slots() + std::string(512, '\x55')); // the document region is gone
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "a"), 0);
        return status();
    }),
              0);
    EXPECT_NE(stored_text(sb.read(STORE)).find("name=\"owner\" value=\"a\""), std::string::npos);
}

TEST_F(DevinfoStore, WriteEnableIsAskedBeforeEveryStoreWriteAndNoOther)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), 0); // with backup and flag
        EXPECT_EQ(kiv_devinfo_set_hwver_key("HW", 3), 3);
        char out[4];
        EXPECT_EQ(kiv_devinfo_get_hwver_key(out, sizeof out), 4);
        return status();
    }),
              0);
    std::vector<std::string> requests;
    for (const std::string &line : sb.device_log())
        if (line.find("write-enable") != std::string::npos) requests.push_back(line);
    EXPECT_EQ(requests,
              (std::vector<std::string>{"configdata write-enable ok", "configdata write-enable ok"}));
    EXPECT_EQ(logged(sb, "turn on write flag fail"), 0);
}

/* ---- key slots ---- */

TEST_F(DevinfoStore, KeySlotsClampAndStayInTheirBytes)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    const std::string doc_region = sb.read(STORE).substr(256);
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        uint8_t data[200];
        memset(data, 0xa1, sizeof data);
        EXPECT_EQ(kiv_devinfo_set_hwver_key(data, sizeof data), 128);
        memset(data, 0xb2, sizeof data);
        EXPECT_EQ(kiv_devinfo_set_key(data, 5), 5);
        EXPECT_EQ(kiv_devinfo_set_key(data, 0), -1);
        EXPECT_EQ(kiv_devinfo_set_key(nullptr, 5), -1);
        EXPECT_EQ(kiv_devinfo_set_hwver_key(data, -1), -1);
        uint8_t got[200];
        memset(got, 0xcc, sizeof got);
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), 128);
        for (int i = 0; i < 128; i++)
            EXPECT_EQ(got[i], 0xa1) << i;
        EXPECT_EQ(got[128], 0xcc);
        EXPECT_EQ(kiv_devinfo_get_key(got, 8), 8);
        EXPECT_EQ(std::string((char *)got, 8), std::string(5, '\xb2') + std::string(3, '\0'));
        EXPECT_EQ(kiv_devinfo_get_key(got, 0), -1);
        return status();
    }),
              0);
    std::string image = sb.read(STORE);
    ASSERT_EQ(image.size(), 256 + doc_region.size());
    EXPECT_EQ(image.substr(0, 5), std::string(5, '\xb2'));
    EXPECT_EQ(image.substr(5, 123), std::string(123, '\0'));
    EXPECT_EQ(image.substr(128, 128), std::string(128, '\xa1'));
    EXPECT_EQ(image.substr(256), doc_region);
}

TEST_F(DevinfoStore, KeySlotsOnAShortStoreFile)
{
    sandbox sb;
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0); // no document: the default one, not saved yet
        put_file(STORE, std::string(128, 'k') + std::string(72, 'h')); // 200 bytes
        uint8_t got[128];
        memset(got, 0xee, sizeof got);
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), 72);
        EXPECT_EQ(std::string((char *)got, 72), std::string(72, 'h'));
        EXPECT_EQ(got[72], 0xee); // the rest of the buffer as it was
        put_file(STORE, std::string(100, 'k'));
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), 0);
        const char hw[] = "HW-1.2";
        EXPECT_EQ(kiv_devinfo_set_hwver_key(hw, sizeof hw),
                  (int)sizeof hw); // the slot is written past the end
        std::string image = file_text(STORE);
        EXPECT_EQ(image.size(), 128 + sizeof hw);
        EXPECT_EQ(image.substr(128), std::string(hw, sizeof hw));
        unlink(STORE);
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), -1);
        EXPECT_EQ(kiv_devinfo_set_hwver_key(hw, sizeof hw), -1);
        mkdir(STORE, 0755); // opens for reading, and every read fails
        EXPECT_EQ(kiv_devinfo_get_key(got, sizeof got), -1);
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), -1);
        return status();
    }),
              0);
    EXPECT_GE(logged(sb, "open file /dev/configdata fail:"), 2);
    EXPECT_EQ(logged(sb, "fread error"), 2);
}

/* ---- id and MAC ---- */

TEST_F(DevinfoStore, IdIsSetOnceAndTheCachesKeepInitsValues)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        uint8_t out[8];
        EXPECT_EQ(kiv_devinfo_get_id(out), -1); // empty at init
        const uint8_t zero[8] = {};
        const uint8_t id[8] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
        const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(kiv_devinfo_set_id(zero), -1);
        EXPECT_EQ(kiv_devinfo_set_id(id), 0);
        EXPECT_EQ(kiv_devinfo_set_id(other), -1); // once only
        EXPECT_EQ(kiv_devinfo_get_id(out), -1);   // the cache is init's
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        EXPECT_EQ(kiv_devinfo_set_mac(mac), 0);
        uint8_t mac_out[6];
        EXPECT_EQ(kiv_devinfo_get_mac(mac_out), -1);
        EXPECT_EQ(in_new_process([] {
                      EXPECT_EQ(kiv_devinfo_init(), 0);
                      uint8_t out[8], mac_out[6];
                      const uint8_t id[8] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
                      const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
                      EXPECT_EQ(kiv_devinfo_get_id(out), 0);
                      EXPECT_EQ(memcmp(out, id, 8), 0);
                      EXPECT_EQ(kiv_devinfo_get_mac(mac_out), 0);
                      EXPECT_EQ(memcmp(mac_out, mac, 6), 0);
                      return status();
                  }),
                  0);
        return status();
    }),
              0);
    std::string text = stored_text(sb.read(STORE));
    EXPECT_NE(text.find("name=\"id\" value=\"0a1b-2c3d-4e5f-6a7b\""), std::string::npos) << text;
    EXPECT_NE(text.find("name=\"mac\" value=\"00:1a:2b:3c:4d:5e\""), std::string::npos) << text;
}

TEST_F(DevinfoStore, UnchangedMacIsNotRewritten)
{
    sandbox sb;
    sb.write(STORE,
             store_image("<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" value=\"\"/>"
                         "<param name=\"mac\" value=\"00:1a:2b:3c:4d:5e\"/><exten/></config>"));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        const std::string marker = slots() + std::string(64, '\x77');
        put_file(STORE, marker);
        const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        const uint8_t zero[6] = {};
        EXPECT_EQ(kiv_devinfo_set_mac(mac), 0);
        EXPECT_EQ(kiv_devinfo_set_mac(zero), -1);
        EXPECT_EQ(file_text(STORE), marker);
        return status();
    }),
              0);
}

/* ---- the stored form ---- */

TEST_F(DevinfoStore, DocumentOfWholeBlocksEndsWithTheEndBlock)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        // Grow a value until the written text is whole blocks.
        std::string value;
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(kiv_devinfo_set_exten_variable("pad", value.c_str()), 0);
            if (stored_bytes(file_text(STORE)).size() % 8 == 0) break;
            value += 'p';
        }
        const std::string image = file_text(STORE);
        const std::string text = stored_bytes(image);
        EXPECT_EQ(text.size() % 8, 0u);
        EXPECT_EQ(text.substr(text.rfind("</config>")), "</config>\n"); // nothing between text and end block
        const std::string end_block = sealed("").substr(0, 8);
        EXPECT_EQ(image.substr(256 + text.size(), 8), end_block);
        EXPECT_EQ(in_new_process([] {
                      EXPECT_EQ(kiv_devinfo_init(), 0);
                      EXPECT_EQ(variable("owner"), "a");
                      EXPECT_NE(variable("pad"), "(missing)");
                      return status();
                  }),
                  0);
        return status();
    }),
              0);
}

TEST_F(DevinfoStore, ShorterDocumentLeavesTheOldTailBehindItsEndBlock)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("big", std::string(600, 'L').c_str()), 0);
        const std::string long_image = file_text(STORE);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("big", "s"), 0);
        const std::string short_image = file_text(STORE);
        EXPECT_EQ(short_image.size(), long_image.size()); // a save never truncates
        const size_t short_len = stored_bytes(short_image).size();
        const size_t end = 256 + (short_len + 7) / 8 * 8 + 8;
        EXPECT_EQ(short_image.substr(end), long_image.substr(end));
        EXPECT_EQ(in_new_process([] {
                      EXPECT_EQ(kiv_devinfo_init(), 0);
                      EXPECT_EQ(variable("big"), "s");
                      return status();
                  }),
                  0);
        return status();
    }),
              0);
}

/* ---- init's sources ---- */

TEST_F(DevinfoStore, UnreadableStoreDeviceFallsThroughToTheDefaultDocument)
{
    struct row {
        const char *what;
        std::string image;
        const char *message;
    };
    const row rows[] = {
        {"exactly the slots", slots(), "filelen 0 is invalid"},
        {"region not whole blocks", store_image(DOC_A) + "xyz",
         "bad xml in file /dev/configdata, offset:256"},
        {"garbage", slots() + std::string(256, '\x42'), "bad xml in file /dev/configdata, offset:256"},
        {"plain text, not enciphered", slots() + plain_blocks(DOC_A),
         "bad xml in file /dev/configdata, offset:256"},
        {"plain text, not whole blocks", slots() + plain_blocks(DOC_A) + "<",
         "bad xml in file /dev/configdata"},
        {"truncated xml", slots() + sealed(std::string(DOC_A).substr(0, 80)),
         "parse /dev/configdata fail..., offset:256"},
        {"hostile xml",
         slots() + sealed("<?xml version=\"1.0\"?><config><param name=\"a\" value=\"&#0;\"/></config>"),
         "parse /dev/configdata fail"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox sb;
        sb.write(STORE, r.image);
        EXPECT_EQ(sb.run([] {
            EXPECT_EQ(kiv_devinfo_init(), 0);
            EXPECT_STREQ(devinfo_state.path, "/dev/configdata");
            EXPECT_EQ(kiv_devinfo_set_exten_variable("first", "save"), 0); // writes the default document
            return status();
        }),
                  0);
        EXPECT_EQ(logged(sb, r.message), 3); // three tries of the store device
        EXPECT_GE(logged(sb, "fopen /flash/apps/configdata fail:"), 1);
        const std::string text = stored_text(sb.read(STORE));
        EXPECT_NE(text.find("<param name=\"os\" value=\"uclinux\""), std::string::npos) << text;
        EXPECT_NE(text.find("name=\"first\" value=\"save\""), std::string::npos) << text;
    }
}

TEST_F(DevinfoStore, FallbackFileStaysTheStoreFile)
{
    sandbox sb;
    sb.write(STORE, slots() + std::string(64, '\x42'));
    sb.write(DEVINFO_FALLBACK_PATH, std::string(128, '\0') + std::string(128, 'F') + sealed(DOC_B));
    const std::string device_before = sb.read(STORE);
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_STREQ(devinfo_state.path, DEVINFO_FALLBACK_PATH);
        EXPECT_EQ(variable("owner"), "b");
        uint8_t got[4];
        EXPECT_EQ(kiv_devinfo_get_hwver_key(got, sizeof got), 4);
        EXPECT_EQ(std::string((char *)got, 4), "FFFF");
        EXPECT_EQ(kiv_devinfo_set_key("K", 1), 1);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "fb"), 0);
        return status();
    }),
              0);
    EXPECT_EQ(sb.read(STORE), device_before);
    const std::string fallback = sb.read(DEVINFO_FALLBACK_PATH);
    EXPECT_EQ(fallback[0], 'K');
    EXPECT_NE(stored_text(fallback).find("name=\"owner\" value=\"fb\""), std::string::npos);
    EXPECT_GE(logged(sb, "turn on write flag fail"), 2); // a regular file refuses the request
}

TEST_F(DevinfoStore, InitUpgradesAndSavesOnce)
{
    struct row {
        const char *version;
        int saves;
        const char *version_after;
    };
    const row rows[] = {{"1.4", 1, "1.16"}, {"1.16", 0, "1.16"}, {"9.9", 0, "9.9"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        sandbox sb;
        const std::string xml = std::string("<?xml version=\"1.0\"?><config version=\"") + r.version +
                                "\"><param name=\"id\" value=\"\"/><param name=\"mac\" value=\"\"/></config>";
        sb.write(STORE, store_image(xml));
        const std::string before = sb.read(STORE);
        EXPECT_EQ(sb.run([] { return kiv_devinfo_init(); }), 0);
        EXPECT_EQ(logged(sb, "create back file success"), r.saves);
        const std::string text = stored_text(sb.read(STORE));
        EXPECT_NE(text.find(std::string("<config version=\"") + r.version_after + "\""), std::string::npos)
            << text;
        if (r.saves == 0) {
            EXPECT_EQ(sb.read(STORE), before);
        } else {
            EXPECT_NE(text.find("<exten />"), std::string::npos) << text;
        }
    }
}

TEST_F(DevinfoStore, Version10IsReplacedByTheDefaultAndNotSaved)
{
    sandbox sb;
    sb.write(STORE,
             store_image("<?xml version=\"1.0\"?><config version=\"1.0\"><param name=\"id\" value=\"\"/>"
                         "<param name=\"mac\" value=\"\"/><exten><param name=\"old\" value=\"1\"/></exten>"
                         "</config>"));
    const std::string before = sb.read(STORE);
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_EQ(variable("old"), "(missing)");
        return status();
    }),
              0);
    EXPECT_EQ(sb.read(STORE), before);
}

TEST_F(DevinfoStore, InitFailsWithoutMacParam)
{
    sandbox sb;
    sb.write(STORE,
             store_image("<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" value=\"\"/>"
                         "<exten/></config>"));
    EXPECT_EQ(sb.run([] { return kiv_devinfo_init() == -1 ? 0 : 1; }), 0);
    EXPECT_EQ(logged(sb, "find mac node fail"), 1);
}

/* ---- recovery ---- */

TEST_F(DevinfoStore, RecoveryTable)
{
    struct row {
        const char *what;
        bool backup, flag;
        const char *owner_after; // what the store device holds afterwards
        bool flag_after;
        bool backup_loads = true;
    };
    const row rows[] = {
        {"backup and flag: the backup's document is written", true, true, "b", false},
        {"backup only: removed, store untouched", true, false, "a", false},
        {"flag only: left alone", false, true, "a", true},
        {"backup that does not load, and flag: both removed, store untouched", true, true, "a", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        sandbox sb;
        sb.write(STORE,
                 std::string(128, 'S') + std::string(128, 'H') + sealed(DOC_A) + std::string(400, 'T'));
        if (r.backup)
            sb.write(BACKUP,
                     std::string(256, '\0') + (r.backup_loads ? sealed(DOC_B) : std::string(64, 'x')));
        if (r.flag) sb.write(FLAG, "");
        EXPECT_EQ(sb.run([] { return kiv_devinfo_init(); }), 0);
        const std::string image = sb.read(STORE);
        EXPECT_EQ(image.substr(0, 256), std::string(128, 'S') + std::string(128, 'H')); // slots untouched
        EXPECT_NE(stored_text(image).find(std::string("name=\"owner\" value=\"") + r.owner_after + "\""),
                  std::string::npos);
        EXPECT_FALSE(exists(sb.path(BACKUP).c_str()));
        EXPECT_EQ(exists(sb.path(FLAG).c_str()), r.flag_after);
    }
}

TEST_F(DevinfoStore, RecoveryLogsItsSteps)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    sb.write(BACKUP, std::string(256, '\0') + sealed(DOC_B));
    sb.write(FLAG, "");
    EXPECT_EQ(sb.run([] { return kiv_devinfo_init(); }), 0);
    const char *expected[] = {
        "find /flash/apps/configdata.bak",
        "find /flash/apps/configdata.flag",
        "start to rollback from /flash/apps/configdata.bak to /dev/configdata",
        "rollback from /flash/apps/configdata.bak to /dev/configdata success",
        "unlink /flash/apps/configdata.flag",
        "unlink /flash/apps/configdata.bak",
        "init devinfo rwmutex",
        "init devinfo rwmutex success",
        "upgrade2 ...",
    };
    const std::vector<std::string> lines = sb.syslog_lines();
    size_t at = 0;
    for (const char *e : expected) {
        while (at < lines.size() && lines[at].find(e) == std::string::npos)
            at++;
        EXPECT_LT(at, lines.size()) << "missing, or out of order: " << e;
    }
}

TEST_F(DevinfoStore, RecoveryFallsBackWhenTheStoreDeviceWillNotOpen)
{
    sandbox sb;
    unlink(sb.path(STORE).c_str());
    ASSERT_EQ(mkdir(sb.path(STORE).c_str(), 0755), 0); // opens for reading only, never "r+"
    sb.write(BACKUP, std::string(256, '\0') + sealed(DOC_B));
    sb.write(FLAG, "");
    sb.write(DEVINFO_FALLBACK_PATH, std::string(256, 'f'));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_STREQ(devinfo_state.path, DEVINFO_FALLBACK_PATH);
        EXPECT_EQ(variable("owner"), "b");
        return status();
    }),
              0);
    EXPECT_EQ(
        logged(sb, std::string("rollback from /flash/apps/configdata.bak to /dev/configdata fail, try to ") +
                       DEVINFO_FALLBACK_PATH),
        1);
    EXPECT_EQ(logged(sb, std::string("rollback from /flash/apps/configdata.bak to ") + DEVINFO_FALLBACK_PATH +
                             " success"),
              1);
    EXPECT_EQ(sb.read(DEVINFO_FALLBACK_PATH).substr(0, 256), std::string(256, 'f'));
    EXPECT_FALSE(exists(sb.path(BACKUP).c_str()));
    EXPECT_FALSE(exists(sb.path(FLAG).c_str()));
}

TEST_F(DevinfoStore, SaveWithoutABackupFolderStillWritesTheStore)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        EXPECT_EQ(rename("/flash/apps", "/flash/apps.away"), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), 0);
        return status();
    }),
              0);
    EXPECT_EQ(logged(sb, "create back file success"), 0);
    EXPECT_NE(stored_text(sb.read(STORE)).find("name=\"owner\" value=\"c\""), std::string::npos);
}

// A backup cut short (here: the file size limit stops its write) gets no flag, and a flag left by
// an earlier save is gone before the new backup is written: no flag ever vouches for a broken backup.
TEST_F(DevinfoStore, IncompleteBackupHasNoFlagEvenWhenAStaleOneWasThere)
{
    for (bool stale_flag : {false, true}) {
        SCOPED_TRACE(stale_flag ? "stale flag before the save" : "no flag before the save");
        sandbox sb;
        sb.write(STORE, store_image(DOC_A));
        if (stale_flag) sb.write(FLAG, "");
        EXPECT_EQ(sb.run([] {
            EXPECT_EQ(kiv_devinfo_init(), 0);
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{300, 300}; // the document region starts at 256
            EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
            kiv_devinfo_set_exten_variable("owner", "c"); // the store write is cut short too
            return status();
        }),
                  0);
        EXPECT_TRUE(exists(sb.path(BACKUP).c_str()));
        EXPECT_FALSE(exists(sb.path(FLAG).c_str()));
        EXPECT_EQ(logged(sb, "create back flag file success"), 0);
    }
}

// A medium that takes small writes only: any write(2) of more than one sector fails, as on a full
// medium; the stream's last buffer (the short tail of a document) still goes out. It notes whether a
// flag file was ever created.
bool flag_created = false;

int note_flag_open(const char *path, int flags)
{
    if (strcmp(path, FLAG) == 0 && (flags & O_CREAT)) flag_created = true;
    return FILE_OPS_SYSTEM.open(path, flags);
}

ssize_t small_writes_only(int fd, const void *buf, size_t len)
{
    if (len > 512) {
        errno = ENOSPC;
        return -1;
    }
    return FILE_OPS_SYSTEM.write(fd, buf, len);
}

// A document longer than the stream's buffer: its whole blocks go out in a write of their own, apart
// from the last block and the end block.
std::string long_document(void)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><config version=\"1.16\">"
                      "<param name=\"id\" value=\"\" /><param name=\"mac\" value=\"\" /><exten>"
                      "<param name=\"owner\" value=\"a\" />";
    for (int i = 0; i < 100; i++)
        xml += "<param name=\"v" + std::to_string(i) + "\" value=\"" + std::string(100, 'x') + "\" />";
    return xml + "</exten></config>";
}

// A backup whose data write failed gets no flag though its end block went out and the push
// succeeded. The store write fails the same way, so the backup stays for the next start, which must
// not write it over the store.
TEST_F(DevinfoStore, BackupWhoseDataWriteFailedHasNoFlag)
{
    sandbox sb;
    sb.write(STORE, store_image(long_document()));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        file_ops medium = FILE_OPS_SYSTEM;
        medium.open = note_flag_open;
        medium.write = small_writes_only;
        file_ops_route = &medium;
        kiv_devinfo_set_exten_variable("owner", "c");
        file_ops_route = &FILE_OPS_SYSTEM;
        EXPECT_FALSE(flag_created);
        EXPECT_TRUE(exists(BACKUP));
        EXPECT_FALSE(exists(FLAG));
        in_new_process(kiv_devinfo_init); // the next start
        return status();
    }),
              0);
    EXPECT_EQ(logged(sb, "start to rollback"), 0);
}

// A file push that fails: EINVAL is a device with no cache to push, and no fault; any other error
// leaves the file's writes maybe off the medium, so the backup gets no flag and the store write does
// not count as done.
int fsync_error = 0;

int failing_fsync(int)
{
    errno = fsync_error;
    return -1;
}

TEST_F(DevinfoStore, FailedPushIsAFaultUnlessTheDeviceHasNoCache)
{
    struct row {
        int error;
        bool flagged; // the backup got its flag
        bool kept;    // backup and flag are left for the next init
    };
    for (const row &r : {row{EIO, false, true}, row{EINVAL, true, false}}) {
        SCOPED_TRACE(strerror(r.error));
        sandbox sb;
        sb.write(STORE, store_image(DOC_A));
        fsync_error = r.error;
        EXPECT_EQ(sb.run([r] {
            EXPECT_EQ(kiv_devinfo_init(), 0);
            file_ops medium = FILE_OPS_SYSTEM;
            medium.open = note_flag_open;
            medium.fsync = failing_fsync;
            file_ops_route = &medium;
            EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), 0);
            file_ops_route = &FILE_OPS_SYSTEM;
            EXPECT_EQ(flag_created, r.flagged);
            EXPECT_EQ(exists(BACKUP), r.kept);
            return status();
        }),
                  0);
        EXPECT_NE(stored_text(sb.read(STORE)).find("name=\"owner\" value=\"c\""), std::string::npos);
    }
}

// A store write that does not complete (a store that takes no seek) keeps backup and flag, so the
// next init writes the document again.
TEST_F(DevinfoStore, IncompleteStoreWriteKeepsBackupAndFlag)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        unlink(STORE);
        EXPECT_EQ(mkfifo(STORE, 0600), 0);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), 0); // counts are only logged
        return status();
    }),
              0);
    EXPECT_TRUE(exists(sb.path(BACKUP).c_str()));
    EXPECT_TRUE(exists(sb.path(FLAG).c_str()));
}

TEST_F(DevinfoStore, SaveThatCannotOpenTheStoreKeepsBackupForTheNextInit)
{
    sandbox sb;
    sb.write(STORE, store_image(DOC_A));
    EXPECT_EQ(sb.run([] {
        EXPECT_EQ(kiv_devinfo_init(), 0);
        const std::string image = file_text(STORE);
        unlink(STORE);
        EXPECT_EQ(kiv_devinfo_set_exten_variable("owner", "c"), -1);
        EXPECT_TRUE(exists(BACKUP));
        EXPECT_TRUE(exists(FLAG));
        put_file(STORE, image); // the device is back at the next start
        EXPECT_EQ(in_new_process([] {
                      EXPECT_EQ(kiv_devinfo_init(), 0);
                      EXPECT_EQ(variable("owner"), "c");
                      return status();
                  }),
                  0);
        EXPECT_FALSE(exists(BACKUP));
        EXPECT_FALSE(exists(FLAG));
        return status();
    }),
              0);
}

} // namespace

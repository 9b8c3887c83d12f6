// The parameter document without files: lookups, the pair test, the hex forms, the default
// document, the upgrade steps and the id and MAC parse.
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct doc_owner {
    mxml_node_t *doc;
    explicit doc_owner(mxml_node_t *d) : doc(d) {}
    ~doc_owner()
    {
        if (doc) mxmlDelete(doc);
    }
};

mxml_node_t *parse(const char *xml)
{
    return mxmlLoadString(nullptr, xml, MXML_OPAQUE_CALLBACK);
}

std::string text_of(mxml_node_t *doc)
{
    char *s = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
    std::string out = s ? s : "";
    free(s);
    // The writer may wrap between attributes; the layout carries no meaning.
    for (char &c : out)
        if (c == '\n') c = ' ';
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

const char *attr(mxml_node_t *doc, const char *element, const char *name)
{
    mxml_node_t *n = mxmlFindElement(doc, doc, element, nullptr, nullptr, MXML_DESCEND);
    return n ? mxmlElementGetAttr(n, name) : nullptr;
}

const char *param_value(mxml_node_t *doc, const char *name)
{
    mxml_node_t *p = devinfo_find_param(doc, name);
    return p ? mxmlElementGetAttr(p, "value") : nullptr;
}

TEST(DevinfoDocument, DefaultDocument)
{
    doc_owner d(devinfo_create_default());
    ASSERT_NE(d.doc, nullptr);
    EXPECT_EQ(text_of(d.doc), "<?xml version=\"1.0\" encoding=\"utf-8\"?><config version=\"1.16\">"
                              "<param name=\"id\" value=\"\" /><param name=\"mac\" value=\"\" />"
                              "<param name=\"os\" value=\"uclinux\" /><param name=\"cpu\" value=\"arm\" />"
                              "<exten /></config>");
}

TEST(DevinfoDocument, ExtenLookupNeverReturnsADeviceParam)
{
    doc_owner d(parse("<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"os\" value=\"uclinux\"/>"
                      "<exten><param name=\"os\" value=\"mine\"/><param name=\"Os\" value=\"case\"/></exten>"
                      "</config>"));
    ASSERT_NE(d.doc, nullptr);
    EXPECT_STREQ(param_value(d.doc, "os"), "uclinux"); // device params stand first
    mxml_node_t *p = devinfo_find_exten_param(d.doc, "os");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(mxmlElementGetAttr(p, "value"), "mine");
    EXPECT_EQ(devinfo_find_exten_param(d.doc, "cpu"), nullptr);
    EXPECT_EQ(devinfo_find_exten_param(d.doc, "OS"), nullptr); // exact, case-sensitive
    doc_owner no_exten(parse("<?xml version=\"1.0\"?><config><param name=\"os\" value=\"u\"/></config>"));
    EXPECT_EQ(devinfo_find_exten_param(no_exten.doc, "os"), nullptr);
}

TEST(DevinfoDocument, TestParamLengthLimits)
{
    const std::string name127(127, 'n'), name128(128, 'n');
    const std::string value1023(1023, 'v'), value1024(1024, 'v');
    EXPECT_EQ(devinfo_test_param(name127.c_str(), "1"), 0);
    EXPECT_EQ(devinfo_test_param(name128.c_str(), "1"), -1);
    EXPECT_EQ(devinfo_test_param("n", value1023.c_str()), 0);
    EXPECT_EQ(devinfo_test_param("n", value1024.c_str()), -1);
    EXPECT_EQ(devinfo_test_param(nullptr, "1"), -1);
    EXPECT_EQ(devinfo_test_param("n", nullptr), 0); // stored as the empty text
    EXPECT_EQ(devinfo_test_param("n", ""), 0);
}

TEST(DevinfoDocument, TestParamRoundTripsXmlSpecialCharacters)
{
    const char *values[] = {"a&b", "<tag>", "x > y", "say \"hi\"", "it's", "&amp;", "tab\there", "ünïcödé"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(devinfo_test_param("name", v), 0);
        EXPECT_EQ(devinfo_test_param(v, "value"), 0);
    }
    // A control character does not come back from the XML reader: refused.
    EXPECT_EQ(devinfo_test_param("name", "bell\x01"), -1);
}

TEST(DevinfoDocument, HexFormat)
{
    const uint8_t id[8] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    char out[64];
    ASSERT_EQ(devinfo_hex_format(id, 8, out, 24, 2, '-'), 0);
    EXPECT_STREQ(out, "0a1b-2c3d-4e5f-6a7b");
    ASSERT_EQ(devinfo_hex_format(mac, 6, out, 18, 1, ':'), 0);
    EXPECT_STREQ(out, "00:1a:2b:3c:4d:5e");
    ASSERT_EQ(devinfo_hex_format(id, 8, out, sizeof out, 0, '-'), 0); // no group: no separator
    EXPECT_STREQ(out, "0a1b2c3d4e5f6a7b");
    memset(out, 'X', sizeof out);
    ASSERT_EQ(devinfo_hex_format(mac, 6, out, 17, 1, ':'), 0); // exactly full: no NUL
    EXPECT_EQ(std::string(out, 17), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(out[17], 'X');
    ASSERT_EQ(devinfo_hex_format(mac, 6, out, 6, 1, ':'), 0); // cut at capacity
    EXPECT_EQ(std::string(out, 6), "00:1a:");
    EXPECT_EQ(devinfo_hex_format(mac, 6, out, 0, 1, ':'), -1);
}

TEST(DevinfoDocument, HexParse)
{
    const uint8_t want[8] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
    struct row {
        const char *text;
        char sep;
        int rc;
    };
    const row rows[] = {
        {"0A1B2C3D4E5F6A7B", '-', 0},
        {"0a1b-2c3d-4e5f-6a7b", '-', 0},
        {"0a-1b-2c-3d-4e-5f-6a-7b", '-', 0},
        {"--0a1b--2c3d-4e5f-6a7b", '-', 0}, // before the first byte and repeated
        {"0a1b2c3d4e5f6a7bZZZ", '-', 0},    // after the last byte: not looked at
        {"0a1b2c3d4e5f6a7b", '\0', 0},
        {"0a1b-2c3", '-', -1},                // too few bytes
        {"0a1x2c3d4e5f6a7b", '-', -1},        // not a hex digit
        {"0-a1b2c3d4e5f6a7b", '-', -1},       // a separator inside a byte
        {"0a1b-2c3d-4e5f-6a7b", '\0', -1},    // no separator allowed
        {"0a:1b:2c:3d:4e:5f:6a:7b", '-', -1}, // another separator
        {"", '-', -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        uint8_t out[8];
        memset(out, 0xee, sizeof out);
        ASSERT_EQ(devinfo_hex_parse(r.text, out, 8, r.sep), r.rc);
        if (r.rc == 0) {
            EXPECT_EQ(memcmp(out, want, 8), 0);
        } else {
            for (uint8_t b : out)
                EXPECT_EQ(b, 0xee);
        }
    }
}

// The upgrade of a document from each stored version, steps only (the save is the store's).
struct upgrade_row {
    const char *version;
    int changed;
    const char *final_version;
};

TEST(DevinfoDocument, UpgradeChainFromEveryVersion)
{
    const upgrade_row rows[] = {
        {"1.1", 1, "1.16"},  {"1.2", 1, "1.16"},  {"1.3", 1, "1.16"},  {"1.4", 1, "1.16"},
        {"1.5", 1, "1.16"},  {"1.6", 1, "1.16"},  {"1.7", 1, "1.16"},  {"1.8", 1, "1.16"},
        {"1.9", 1, "1.16"},  {"1.10", 1, "1.16"}, {"1.11", 1, "1.16"}, {"1.12", 1, "1.16"},
        {"1.13", 1, "1.16"}, {"1.14", 1, "1.16"}, {"1.15", 1, "1.16"}, {"1.16", 0, "1.16"},
        {"1.17", 0, "1.17"}, {"2.0", 0, "2.0"},   {"", 0, ""},         {"1.1 ", 0, "1.1 "},
    };
    for (const upgrade_row &r : rows) {
        SCOPED_TRACE(r.version);
        std::string xml =
            std::string("<?xml version=\"1.0\"?><config version=\"") + r.version +
            "\"><param name=\"id\" value=\"\"/><param name=\"mac\" value=\"\"/><exten/></config>";
        doc_owner d(parse(xml.c_str()));
        ASSERT_NE(d.doc, nullptr);
        std::string before = text_of(d.doc);
        EXPECT_EQ(devinfo_upgrade_steps(d.doc), r.changed);
        EXPECT_STREQ(attr(d.doc, "config", "version"), r.final_version);
        if (!r.changed) {
            EXPECT_EQ(text_of(d.doc), before);
        }
    }
}

TEST(DevinfoDocument, UpgradeFrom14AddsExtenAtTheEnd)
{
    doc_owner d(parse("<?xml version=\"1.0\"?><config version=\"1.4\"><param name=\"id\" value=\"\"/>"
                      "<param name=\"mac\" value=\"\"/><other/></config>"));
    ASSERT_EQ(devinfo_upgrade_steps(d.doc), 1);
    EXPECT_EQ(text_of(d.doc),
              "<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" value=\"\" />"
              "<param name=\"mac\" value=\"\" /><other /><exten /></config>");
}

TEST(DevinfoDocument, UpgradeFrom11GroupsTheId)
{
    doc_owner d(parse("<?xml version=\"1.0\"?><config version=\"1.1\"><param name=\"id\" "
                      "value=\"0a1b2c3d4e5f6a7b\"/><param name=\"mac\" value=\"\"/></config>"));
    ASSERT_EQ(devinfo_upgrade_steps(d.doc), 1);
    EXPECT_STREQ(param_value(d.doc, "id"), "0a1b-2c3d-4e5f-6a7b");
    EXPECT_STREQ(attr(d.doc, "config", "version"), "1.16");
    EXPECT_NE(mxmlFindElement(d.doc, d.doc, "exten", nullptr, nullptr, MXML_DESCEND), nullptr);
}

TEST(DevinfoDocument, UpgradeStopsWhereAStepFails)
{
    struct row {
        const char *body;
        const char *id_after;
    };
    const row rows[] = {
        {"<param name=\"id\" value=\"0a1b2c3d4e5f6a7x\"/>", "0a1b2c3d4e5f6a7x"},       // not hex
        {"<param name=\"id\" value=\"0a1b-2c3d-4e5f-6a7b\"/>", "0a1b-2c3d-4e5f-6a7b"}, // no separator then
        {"<param name=\"mac\" value=\"\"/>", nullptr},                                 // no id at all
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        std::string xml =
            std::string("<?xml version=\"1.0\"?><config version=\"1.1\">") + r.body + "</config>";
        doc_owner d(parse(xml.c_str()));
        ASSERT_EQ(devinfo_upgrade_steps(d.doc), 1); // changed: saved with the version it reached
        EXPECT_STREQ(attr(d.doc, "config", "version"), "1.2");
        if (r.id_after) {
            EXPECT_STREQ(param_value(d.doc, "id"), r.id_after);
        }
        EXPECT_EQ(mxmlFindElement(d.doc, d.doc, "exten", nullptr, nullptr, MXML_DESCEND), nullptr);
    }
}

TEST(DevinfoDocument, UpgradeOfAnEmptyIdKeepsIt)
{
    doc_owner d(
        parse("<?xml version=\"1.0\"?><config version=\"1.1\"><param name=\"id\" value=\"\"/></config>"));
    ASSERT_EQ(devinfo_upgrade_steps(d.doc), 1);
    EXPECT_STREQ(param_value(d.doc, "id"), "");
    EXPECT_STREQ(attr(d.doc, "config", "version"), "1.16");
}

TEST(DevinfoDocument, UpgradeOf10IsAFreshDefaultDocument)
{
    // devinfo_upgrade frees the old tree; only the replacement is looked at.
    mxml_node_t *old =
        parse("<?xml version=\"1.0\"?><config version=\"1.0\"><param name=\"id\" "
              "value=\"0a1b2c3d4e5f6a7b\"/><exten><param name=\"x\" value=\"1\"/></exten></config>");
    doc_owner fresh(devinfo_upgrade(old));
    ASSERT_NE(fresh.doc, nullptr);
    doc_owner want(devinfo_create_default());
    EXPECT_EQ(text_of(fresh.doc), text_of(want.doc));
}

class DevinfoParseFixed : public ::testing::Test {
protected:
    void SetUp() override { memset(&devinfo_state, 0, sizeof devinfo_state); }
};

TEST_F(DevinfoParseFixed, FillsTheCaches)
{
    doc_owner d(
        parse("<?xml version=\"1.0\"?><config version=\"1.16\"><param name=\"id\" "
              "value=\"0a1b-2c3d-4e5f-6a7b\"/><param name=\"mac\" value=\"00:1a:2b:3c:4d:5e\"/></config>"));
    ASSERT_EQ(devinfo_parse_fixed(d.doc), 0);
    const uint8_t id[8] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x6a, 0x7b};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(memcmp(devinfo_state.id, id, 8), 0);
    EXPECT_EQ(memcmp(devinfo_state.mac, mac, 6), 0);
}

TEST_F(DevinfoParseFixed, Failures)
{
    struct row {
        const char *params;
        int rc;
    };
    const row rows[] = {
        {"<param name=\"id\" value=\"\"/><param name=\"mac\" value=\"\"/>", 0}, // empty: caches stay zero
        {"<param name=\"id\"/><param name=\"mac\"/>", 0},                       // absent values too
        {"<param name=\"id\" value=\"\"/>", -1},                                // no mac param
        {"<param name=\"mac\" value=\"\"/>", -1},                               // no id param
        {"<param name=\"id\" value=\"0a1b\"/><param name=\"mac\" value=\"\"/>", -1},
        {"<param name=\"id\" value=\"\"/><param name=\"mac\" value=\"00-1a-2b-3c-4d-5e\"/>", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.params);
        memset(&devinfo_state, 0, sizeof devinfo_state);
        std::string xml =
            std::string("<?xml version=\"1.0\"?><config version=\"1.16\">") + r.params + "</config>";
        doc_owner d(parse(xml.c_str()));
        EXPECT_EQ(devinfo_parse_fixed(d.doc), r.rc);
        if (r.rc == 0) {
            for (uint8_t b : devinfo_state.id)
                EXPECT_EQ(b, 0);
            for (uint8_t b : devinfo_state.mac)
                EXPECT_EQ(b, 0);
        }
    }
}

} // namespace

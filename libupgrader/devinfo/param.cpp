// The parameter document: lookups, the pair test, the id and MAC text forms, the default
// document, the upgrade of older documents and the parse of the id and MAC at init.
#include "libupgrader/devinfo/param.h"

#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/devinfo_int.h"
#include "libupgrader/devinfo/persist.h"

#include <cstdlib>
#include <cstring>

/* ---- lookups ---- */

static mxml_node_t *find_element(mxml_node_t *document, const char *element)
{
    if (!document) return nullptr;
    return mxmlFindElement(document, document, element, nullptr, nullptr, MXML_DESCEND);
}

mxml_node_t *devinfo_find_param(mxml_node_t *document, const char *name)
{
    if (!document || !name) return nullptr;
    return mxmlFindElement(document, document, "param", "name", name, MXML_DESCEND);
}

mxml_node_t *devinfo_find_exten_param(mxml_node_t *document, const char *name)
{
    mxml_node_t *exten = find_element(document, "exten");
    if (!exten || !name) return nullptr;
    return mxmlFindElement(exten, exten, "param", "name", name, MXML_DESCEND);
}

/* ---- the pair test ---- */

// A one-param document as the store would write it.
static mxml_node_t *scratch_document(const char *name, const char *value)
{
    unique_xml doc(mxmlNewXML("1.0"));
    mxml_node_t *config = doc.get() ? mxmlNewElement(doc.get(), "config") : nullptr;
    if (!config) return nullptr;
    mxmlElementSetAttr(config, "version", DEVINFO_DOC_VERSION);
    mxml_node_t *param = mxmlNewElement(config, "param");
    if (!param) return nullptr;
    mxmlElementSetAttr(param, "name", name);
    mxmlElementSetAttr(param, "value", value);
    return doc.release();
}

int devinfo_test_param(const char *name, const char *value)
{
    if (!name) {
        devinfo_log("name is NULL");
        return -1;
    }
    if (strlen(name) >= DEVINFO_NAME_MAX) {
        devinfo_log("too large name[%.*s]", (int)DEVINFO_NAME_MAX, name);
        return -1;
    }
    if (value && strlen(value) >= DEVINFO_VALUE_MAX) {
        devinfo_log("too large value[%.*s]", (int)DEVINFO_VALUE_MAX, value);
        return -1;
    }
    // An absent value is stored as the empty text, so that is what must survive the trip. (An
    // attribute without a value is written bare, and Mini-XML refuses to read that back.)
    const char *stored = value ? value : "";
    unique_xml doc(scratch_document(name, stored));
    if (!doc.get()) return -1;
    char *text = mxmlSaveAllocString(doc.get(), MXML_NO_CALLBACK);
    if (!text) return -1;
    devinfo_route_xml_errors();
    unique_xml back(mxmlLoadString(nullptr, text, MXML_OPAQUE_CALLBACK));
    free(text);
    mxml_node_t *config = find_element(back.get(), "config");
    mxml_node_t *param =
        config ? mxmlFindElement(config, config, "param", "name", name, MXML_DESCEND) : nullptr;
    if (!param) return -1;
    const char *read = mxmlElementGetAttr(param, "value");
    return read && strncmp(read, stored, DEVINFO_VALUE_MAX) == 0 ? 0 : -1;
}

/* ---- hex text forms ---- */

int devinfo_hex_format(const uint8_t *bytes, int count, char *out, int capacity, int group, char separator)
{
    static const char DIGITS[] = "0123456789abcdef";
    if (!bytes || !out || capacity <= 0 || count < 0) return -1;
    int pos = 0;
    for (int i = 0; i < count && pos < capacity; i++) {
        char piece[3];
        int n = 0;
        if (i > 0 && group > 0 && separator != '\0' && i % group == 0) piece[n++] = separator;
        piece[n++] = DIGITS[bytes[i] >> 4];
        piece[n++] = DIGITS[bytes[i] & 0x0f];
        for (int j = 0; j < n && pos < capacity; j++)
            out[pos++] = piece[j];
    }
    if (pos < capacity) out[pos] = '\0';
    return 0;
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int devinfo_hex_parse(const char *text, uint8_t *out, int count, char separator)
{
    if (!text || !out || count <= 0 || count > 64) return -1;
    uint8_t bytes[64];
    int filled = 0;
    int high = -1; // the first nibble of the byte being read, or -1 between bytes
    for (const char *p = text; *p != '\0' && filled < count; p++) {
        int v = hex_value(*p);
        if (v < 0) {
            if (separator != '\0' && *p == separator && high < 0) continue;
            return -1;
        }
        if (high < 0) {
            high = v;
        } else {
            bytes[filled++] = (uint8_t)(high << 4 | v);
            high = -1;
        }
    }
    if (filled != count) return -1;
    memcpy(out, bytes, (size_t)count);
    return 0;
}

/* ---- the default document ---- */

static bool add_param(mxml_node_t *parent, const char *name, const char *value)
{
    mxml_node_t *param = mxmlNewElement(parent, "param");
    if (!param) return false;
    mxmlElementSetAttr(param, "name", name);
    mxmlElementSetAttr(param, "value", value);
    return true;
}

mxml_node_t *devinfo_create_default(void)
{
    unique_xml doc(mxmlNewXML("1.0"));
    mxml_node_t *config = doc.get() ? mxmlNewElement(doc.get(), "config") : nullptr;
    if (!config) return nullptr;
    mxmlElementSetAttr(config, "version", DEVINFO_DOC_VERSION);
    if (!add_param(config, "id", "") || !add_param(config, "mac", "") ||
        !add_param(config, "os", "uclinux") || !add_param(config, "cpu", "arm"))
        return nullptr;
    if (!mxmlNewElement(config, "exten")) return nullptr;
    return doc.release();
}

/* ---- upgrade ---- */

// Documents before 1.2 keep the id as 16 bare hex digits; 1.2 groups them.
static int upgrade_group_id(mxml_node_t *document, mxml_node_t *)
{
    mxml_node_t *param = devinfo_find_param(document, "id");
    if (!param) return -1;
    const char *value = mxmlElementGetAttr(param, "value");
    if (!value || value[0] == '\0') return 0;
    uint8_t id[DEVINFO_ID_LEN];
    if (devinfo_hex_parse(value, id, DEVINFO_ID_LEN, '\0') != 0) return -1;
    char text[64];
    if (devinfo_hex_format(id, DEVINFO_ID_LEN, text, sizeof text, 2, '-') != 0) return -1;
    mxmlElementSetAttr(param, "value", text);
    return 0;
}

// 1.5 brought the exten group.
static int upgrade_add_exten(mxml_node_t *, mxml_node_t *config)
{
    return mxmlNewElement(config, "exten") ? 0 : -1;
}

struct upgrade_step {
    const char *from[3]; // the stored versions that start the chain here
    const char *to;
    int (*extra)(mxml_node_t *document, mxml_node_t *config); // besides the version; may stop the chain
};

// There never were steps to 1.7 and 1.8: documents of 1.6 to 1.8 go to 1.9 directly.
static const upgrade_step UPGRADE_STEPS[] = {
    {{"1.1"}, "1.2", upgrade_group_id},  {{"1.2"}, "1.3", nullptr},   {{"1.3"}, "1.4", nullptr},
    {{"1.4"}, "1.5", upgrade_add_exten}, {{"1.5"}, "1.6", nullptr},   {{"1.6", "1.7", "1.8"}, "1.9", nullptr},
    {{"1.9"}, "1.10", nullptr},          {{"1.10"}, "1.11", nullptr}, {{"1.11"}, "1.12", nullptr},
    {{"1.12"}, "1.13", nullptr},         {{"1.13"}, "1.14", nullptr}, {{"1.14"}, "1.15", nullptr},
    {{"1.15"}, "1.16", nullptr},
};
static constexpr size_t UPGRADE_STEP_COUNT = sizeof UPGRADE_STEPS / sizeof UPGRADE_STEPS[0];

static size_t first_step(const char *version)
{
    for (size_t i = 0; i < UPGRADE_STEP_COUNT; i++)
        for (const char *from : UPGRADE_STEPS[i].from)
            if (from && strcmp(from, version) == 0) return i;
    return UPGRADE_STEP_COUNT;
}

int devinfo_upgrade_steps(mxml_node_t *document)
{
    mxml_node_t *config = find_element(document, "config");
    const char *version = config ? mxmlElementGetAttr(config, "version") : nullptr;
    if (!version || version[0] == '\0') return 0;
    int changed = 0;
    for (size_t i = first_step(version); i < UPGRADE_STEP_COUNT; i++) {
        const upgrade_step &step = UPGRADE_STEPS[i];
        devinfo_log("upgrade to %s", step.to);
        mxmlElementSetAttr(config, "version", step.to); // frees the old text: version is not read again
        changed = 1;
        if (step.extra && step.extra(document, config) != 0) break;
    }
    return changed;
}

mxml_node_t *devinfo_upgrade(mxml_node_t *document)
{
    mxml_node_t *config = find_element(document, "config");
    const char *version = config ? mxmlElementGetAttr(config, "version") : nullptr;
    if (version && strcmp(version, "1.0") == 0) {
        mxmlDelete(document);
        mxml_node_t *fresh = devinfo_create_default();
        return fresh ? fresh : devinfo_load(DEVINFO_DOC_OFFSET);
    }
    if (devinfo_upgrade_steps(document)) devinfo_save(document, 1);
    return document;
}

/* ---- id and MAC at init ---- */

static int parse_fixed_param(mxml_node_t *document, const char *name, uint8_t *cache, int len, char separator)
{
    mxml_node_t *param = devinfo_find_param(document, name);
    if (!param) {
        devinfo_log("find %s node fail", name);
        return -1;
    }
    const char *value = mxmlElementGetAttr(param, "value");
    if (!value || value[0] == '\0') return 0;
    return devinfo_hex_parse(value, cache, len, separator);
}

int devinfo_parse_fixed(mxml_node_t *document)
{
    if (parse_fixed_param(document, "id", devinfo_state.id, DEVINFO_ID_LEN, '-') != 0) return -1;
    return parse_fixed_param(document, "mac", devinfo_state.mac, DEVINFO_MAC_LEN, ':');
}

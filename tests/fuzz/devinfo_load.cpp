// Feeds the store's load path with arbitrary document regions: the decipher, the declaration test
// and the XML parse, then what init does with a parsed document (upgrade steps, id and MAC parse)
// and what a setter does (lookups, the pair test, writing the text back).
// The first byte chooses whether the rest is taken as stored bytes or as plain text that is
// enciphered first, so the XML parser sees mutated documents and not only noise.
#include "libupgrader/devinfo/cipher.h"
#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "upgrader_settings.h"

#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

static void exercise(mxml_node_t *doc)
{
    devinfo_upgrade_steps(doc);
    memset(&devinfo_state, 0, sizeof devinfo_state);
    devinfo_parse_fixed(doc);
    mxml_node_t *p = devinfo_find_exten_param(doc, "SW_protect");
    const char *v = p ? mxmlElementGetAttr(p, "value") : nullptr;
    if (v) devinfo_test_param("SW_protect", v);
    char *text = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
    free(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const bool plain = data[0] & 1;
    data++;
    size--;
    size_t region = plain ? (size + 7) / 8 * 8 : size;
    std::vector<char> buf(region + 1, 0);
    if (size > 0) memcpy(buf.data(), data, size);
    if (plain) {
        uint8_t *b = reinterpret_cast<uint8_t *>(buf.data());
        devinfo_encipher(b, region, b, DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    }
    // Mini-XML 3.3 leaks a node or two when it gives up on some broken texts ("< <?xml"); that is
    // the library's, bounded by the few loads of an init, and not looked for here.
    __lsan_disable();
    mxml_node_t *doc = devinfo_parse_region(buf.data(), region, "fuzz", DEVINFO_DOC_OFFSET);
    __lsan_enable();
    if (doc) {
        exercise(doc);
        mxmlDelete(doc);
    }
    // The hex reader sees the same bytes as text.
    uint8_t out[8];
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    devinfo_hex_parse(text.data(), out, 8, '-');
    return 0;
}

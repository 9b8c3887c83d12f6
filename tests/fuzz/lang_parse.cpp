// Any bytes as a language file: every entry must be a terminated key and text inside the buffer.
#include "basicUI/lang.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lang_parse(reinterpret_cast<const char *>(data), size);
    for (const LangNode *node = m_pLangHeader; node; node = node->next) {
        if (strlen(node->key) > size || strlen(node->text) > size) __builtin_trap();
        LangGetText(node->key);
    }
    LangGetText("Upgrade Status");
    lang_reset();
    return 0;
}

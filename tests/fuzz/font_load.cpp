// Any bytes as a font file: the loader and the glyph reads must stay inside what was read.
#include "basicUI/font.h"
#include "libipc/log.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_set_level(-1);
    if (font_load_buffer(data, size, 24, "fuzz") == 0) {
        const FontNode *node = m_pFontListHeader;
        // Probe the range's ends and a spread of code points between them.
        uint32_t span = static_cast<uint32_t>(node->last) - node->first;
        for (uint32_t i = 0; i <= 64; i++) {
            uint16_t code = static_cast<uint16_t>(node->first + (span * i) / 64);
            const uint8_t *glyph = FontGetGlyph(code, 24);
            if (!glyph) continue;
            int dots = 0;
            for (int r = 0; r < glyph[1]; r++)
                for (int c = 0; c < glyph[0]; c++)
                    dots += font_glyph_dot(glyph, r, c);
            (void)dots; // only the reads matter here
        }
    }
    font_reset();
    return 0;
}

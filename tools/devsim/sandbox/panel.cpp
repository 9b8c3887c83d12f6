// What the panel shows, read from the framebuffer file the way a person reads the screen: the
// upgrading screen's bar, for the live status line of a run.
#include "tools/devsim/sandbox/sandbox.h"

// The bar as the screens draw it, in portrait dots: a white frame from column 35 to 236, a cleared
// inside, and a white fill from column 37 of up to 198 dots. Row 333 crosses all three.
inline constexpr int PANEL_WIDTH = 272;
inline constexpr int PANEL_HEIGHT = 480;
inline constexpr int BAR_ROW = 333;
inline constexpr int BAR_FRAME_LEFT = 35;
inline constexpr int BAR_FILL_LEFT = 37;
inline constexpr int BAR_FILL_FULL = 198;
inline constexpr int BAR_FRAME_RIGHT = BAR_FILL_LEFT + BAR_FILL_FULL + 1;

// Portrait dot (x, y) is panel line x, column 479 - y, two bytes a pixel.
static bool dot_white(const unsigned char *fb, int x, int y)
{
    size_t at = (static_cast<size_t>(x) * PANEL_HEIGHT + static_cast<size_t>(PANEL_HEIGHT - 1 - y)) * 2;
    return fb[at] == 0xFF && fb[at + 1] == 0xFF;
}

int devsim_panel_progress(const unsigned char *fb, size_t len)
{
    if (!fb || len < DEVSIM_FB_SIZE) return -1;
    if (!dot_white(fb, BAR_FRAME_LEFT, BAR_ROW) || dot_white(fb, BAR_FRAME_LEFT + 1, BAR_ROW) ||
        !dot_white(fb, BAR_FRAME_RIGHT, BAR_ROW) || dot_white(fb, BAR_FRAME_RIGHT - 1, BAR_ROW))
        return -1;
    int fill = 0;
    while (fill < BAR_FILL_FULL && dot_white(fb, BAR_FILL_LEFT + fill, BAR_ROW))
        ++fill;
    for (int x = BAR_FILL_LEFT + fill; x < BAR_FILL_LEFT + BAR_FILL_FULL; ++x) {
        if (dot_white(fb, x, BAR_ROW)) return -1; // not one solid fill: some other picture
    }
    // The screens fill percent * 198 / 100 dots (rounded down); this is its inverse.
    return (fill * 100 + BAR_FILL_FULL - 1) / BAR_FILL_FULL;
}

// mkpicture: converts between PNG and the device's raw 272 x 480 pictures, and draws the default
// backgrounds.
#include "tools/mkpicture/picture.h"

#include <cstdio>
#include <cstring>
#include <vector>

static int usage(void)
{
    fprintf(stderr, "usage: mkpicture to-raw IN.png OUT.bin\n"
                    "       mkpicture to-png IN.bin OUT.png\n"
                    "       mkpicture draw main|progress OUT.bin\n");
    return 2;
}

static int draw(const char *kind, const char *out, uint8_t *raw)
{
    if (strcmp(kind, "main") == 0)
        picture_draw(PICTURE_MAIN, raw);
    else if (strcmp(kind, "progress") == 0)
        picture_draw(PICTURE_PROGRESS, raw);
    else
        return usage();
    return picture_write_raw(out, raw) < 0 ? 1 : 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) return usage();
    std::vector<uint8_t> raw(PICTURE_BYTES);
    if (strcmp(argv[1], "to-raw") == 0)
        return picture_from_png(argv[2], raw.data()) < 0 || picture_write_raw(argv[3], raw.data()) < 0 ? 1
                                                                                                       : 0;
    if (strcmp(argv[1], "to-png") == 0)
        return picture_read_raw(argv[2], raw.data()) < 0 || picture_to_png(raw.data(), argv[3]) < 0 ? 1 : 0;
    if (strcmp(argv[1], "draw") == 0) return draw(argv[2], argv[3], raw.data());
    return usage();
}

#include "tools/devsim/device/device.h"

#include "tools/devsim/cli/cli.h"
#include "tools/mkpicture/picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int devsim_shot_main(int argc, char **argv)
{
    const cli_command cmd{"devsim shot",
                          "usage: devsim shot ROOT OUT.png\n"
                          "  writes what the panel of ROOT shows (ROOT/dev/fb0) as a portrait 272x480 PNG\n"
                          "Exit status: 0 written, 1 the panel could not be read or the PNG written,\n"
                          "2 bad usage.\n",
                          {}};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() != 2 || words.dashes) return cli_say_bad(cmd, "", 2, true);
    std::string fb_path = words.positional[0] + "/dev/fb0";
    FILE *f = fopen(fb_path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "devsim shot: %s: %s\n", fb_path.c_str(), strerror(errno));
        return 1;
    }
    std::vector<uint8_t> fb(PICTURE_BYTES);
    size_t got = fread(fb.data(), 1, fb.size(), f);
    fclose(f);
    std::vector<uint8_t> portrait(PICTURE_BYTES);
    if (picture_from_framebuffer(fb.data(), got, portrait.data()) < 0) {
        fprintf(stderr, "devsim shot: %s: %zu bytes, below one frame (%zu)\n", fb_path.c_str(), got,
                PICTURE_BYTES);
        return 1;
    }
    return picture_to_png(portrait.data(), words.positional[1].c_str()) < 0 ? 1 : 0;
}

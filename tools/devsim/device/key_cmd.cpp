// devsim key: key presses for the program reading a root's keypad.
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Presses the keys named after ROOT in the order given, through devsim_press_key, and stops at the
// first that fails. Each code is checked just before its press, not all of them beforehand: with
// the words 30 x, key 30 has been pressed by the time x ends the command with status 2.
int devsim_cmd_key(int argc, char **argv)
{
    const cli_command cmd{
        "devsim key",
        "usage: devsim key ROOT CODE...   press and release each key, for the program reading "
        "the keypad\n"
        "Exit status: 0 every key was taken, 1 nobody reads the keypad or the write failed,\n"
        "2 bad usage or a CODE that is no key code.\n",
        {},
        true};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() < 2 || words.dashes) return cli_say_bad(cmd, "", 2, true);
    const char *root = words.positional[0].c_str();
    for (size_t i = 1; i < words.positional.size(); ++i) {
        const char *word = words.positional[i].c_str();
        long long code = 0;
        std::string why;
        // The row is built only for its parsing and range check: 65535 is taken, 65536 refused.
        if (!cli_integer("CODE", {0, 0xFFFF}, &code).take(word, &why)) {
            fprintf(stderr, "devsim key: %s is not a key code\n", word);
            return 2;
        }
        // ENXIO is what a non-blocking open of a FIFO for writing gives when no process has it
        // open for reading.
        if (devsim_press_key(root, static_cast<int>(code)) < 0) {
            fprintf(stderr, "devsim key: %s%s: %s\n", root, DEVSIM_KEY_FIFO,
                    errno == ENXIO ? "nobody reads the keypad now" : strerror(errno));
            return 1;
        }
    }
    return 0;
}

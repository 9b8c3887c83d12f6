// vm_screen: whether a framebuffer read back from the VM shows what this build's BasicUI draws for a
// screen, pixel for pixel. The references are drawn in a device sandbox here on the host, each in a
// fresh process on a cleared panel, over the progress bar the framebuffer itself shows (as the
// upgrader draws its failure screens over the bar it reached).
//
//   vm_screen FB progress [PERCENT]        the Upgrading picture and the bar (at PERCENT)
//   vm_screen FB failure TEXT CODE [MSG]   the failure screen, with MSG drawn over it when given
//   vm_screen FB countdown CODE            the countdown screen at any second, with "Rebooting..."
//                                          drawn over it or not
//
// Exit status 0 when FB is one of the references, 1 when not (the nearest is named), 2 on misuse.
#include "basicUI/basicui.h"
#include "tests/support/sandbox.h"
#include "tests/support/ui_process.h"
#include "tools/devsim/sandbox/sandbox.h"
#include "upgrader/failure.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct reference {
    std::string name;
    std::function<void(BasicUI &)> draw;
};

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<reference> references(int argc, char **argv, int bar)
{
    std::vector<reference> refs;
    auto over_bar = [bar](std::function<void(BasicUI &)> draw) {
        return [bar, draw](BasicUI &ui) {
            if (bar >= 0) ui.ShowUpgradingProgress(bar);
            if (draw) draw(ui);
        };
    };
    const std::string kind = argc > 2 ? argv[2] : "";
    if (kind == "progress" && (argc == 3 || argc == 4)) {
        if (argc == 3 || atoi(argv[3]) == bar)
            refs.push_back({"progress " + std::to_string(bar), over_bar(nullptr)});
    } else if (kind == "failure" && (argc == 5 || argc == 6)) {
        const std::string text = argv[3];
        const int code = atoi(argv[4]);
        const std::string message = argc == 6 ? argv[5] : "";
        refs.push_back(
            {"failure \"" + text + "\" " + argv[4] + (message.empty() ? "" : " + \"" + message + "\""),
             over_bar([=](BasicUI &ui) {
                 ui.ShowUpgradingFailedInfo(text.c_str(), code);
                 if (!message.empty()) ui.ShowMessage(message.c_str());
             })});
    } else if (kind == "countdown" && argc == 4) {
        const int code = atoi(argv[3]);
        // The count goes below zero when the device is still there after the first request.
        for (int seconds = 60; seconds >= -3; --seconds)
            for (bool message : {false, true})
                refs.push_back({"countdown " + std::to_string(code) + " at " + std::to_string(seconds) +
                                    (message ? std::string(" + \"") + REBOOTING_TEXT + "\"" : ""),
                                over_bar([=](BasicUI &ui) {
                                    ui.ShowUpgradingAutop2FailedInfoWithID(code, seconds);
                                    if (message) ui.ShowMessage(REBOOTING_TEXT);
                                })});
    }
    return refs;
}

size_t differing_pixels(const std::string &a, const std::string &b)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < DEVSIM_FB_SIZE; i += 2)
        if (i + 1 >= a.size() || i + 1 >= b.size() || a[i] != b[i] || a[i + 1] != b[i + 1]) ++n;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: vm_screen FB progress [PERCENT] | failure TEXT CODE [MESSAGE] | countdown CODE\n");
        return 2;
    }
    const std::string shown = read_all(argv[1]);
    if (shown.size() < DEVSIM_FB_SIZE) {
        fprintf(stderr, "vm_screen: %s holds %zu bytes, not a whole frame\n", argv[1], shown.size());
        return 1;
    }
    const int bar =
        devsim_panel_progress(reinterpret_cast<const unsigned char *>(shown.data()), shown.size());
    const std::vector<reference> refs = references(argc, argv, bar);
    if (refs.empty()) {
        fprintf(stderr, "vm_screen: unknown screen, or a bar at %d\n", bar);
        return argc > 2 && strcmp(argv[2], "progress") == 0 ? 1 : 2;
    }
    if (!sandbox::available()) {
        fprintf(stderr, "vm_screen: needs the device sandbox\n");
        return 2;
    }
    sandbox box;
    const int status = box.run([&refs]() {
        const std::string blank(DEVSIM_FB_SIZE, '\0');
        for (size_t i = 0; i < refs.size(); ++i) {
            std::ofstream("/dev/fb0", std::ios::binary | std::ios::in) << blank;
            pid_t pid = fork();
            if (pid == 0) {
                ui_fresh_process("reference");
                BasicUI ui;
                ui.Init();
                refs[i].draw(ui);
                std::ofstream("/tmp/ref" + std::to_string(i), std::ios::binary) << read_all("/dev/fb0");
                _exit(0);
            }
            int st = 0;
            if (pid < 0 || waitpid(pid, &st, 0) != pid || st != 0) return 3;
        }
        return 0;
    });
    if (status != 0) {
        fprintf(stderr, "vm_screen: drawing the references failed (status %d)\n", status);
        return 1;
    }
    size_t best = DEVSIM_FB_SIZE;
    std::string nearest;
    for (size_t i = 0; i < refs.size(); ++i) {
        size_t n = differing_pixels(shown, box.read("/tmp/ref" + std::to_string(i)));
        if (n == 0) {
            printf("vm_screen: the panel shows %s\n", refs[i].name.c_str());
            return 0;
        }
        if (n < best) best = n, nearest = refs[i].name;
    }
    printf("vm_screen: the panel shows none of the references; nearest: %s, %zu pixels differ\n",
           nearest.c_str(), best);
    return 1;
}

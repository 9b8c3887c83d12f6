// devsim view, and devsim run --view: the view of a root beside a run or on its own.
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/device/device.h"
#include "tools/devsim/view/view.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char VIEW_USAGE[] =
    "usage: devsim view ROOT [--port N]\n"
    "  serves, on 127.0.0.1 only, a page with the panel of ROOT, a keypad that presses its keys and\n"
    "  its logs as they grow; beside a devsim run in another terminal, or after it. --port 0 (the\n"
    "  default) takes a free port. The page's address is printed with a token made for this run:\n"
    "  only requests that carry it are served. Ctrl-C ends it.\n"
    "Exit status: 0 ended by Ctrl-C, 1 it could not serve, 2 bad usage.\n";

static volatile sig_atomic_t view_interrupted = 0; // set by the handler below, read by wait_interrupt

static void on_view_interrupt(int)
{
    view_interrupted = 1;
}

// Waits for Ctrl-C, SIGTERM or SIGHUP.
static void wait_interrupt(void)
{
    view_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_view_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    while (!view_interrupted)
        usleep(100 * 1000); // a signal cuts the sleep short
}

int devsim_view_main(int argc, char **argv)
{
    long long port = 0;
    const cli_command cmd{"devsim view", VIEW_USAGE, {cli_integer("--port", CLI_PORT, &port)}};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    if (words.positional.size() > 1 || words.dashes)
        return cli_say_bad(cmd, "unexpected " + (words.dashes ? std::string("--") : words.positional[1]), 2, true);
    if (words.positional.empty()) return cli_say_bad(cmd, "", 2, true);
    view_server *server = view_start(words.positional[0].c_str(), static_cast<int>(port));
    if (!server) return 1;
    printf("devsim view: %s (Ctrl-C ends it)\n", view_address(server).c_str());
    fflush(stdout);
    wait_interrupt();
    view_stop(server);
    return 0;
}

int devsim_view_run_main(int argc, char **argv)
{
    view_server *server = nullptr;
    devsim_run_beside beside;
    beside.start = [&server](const std::string &root, int port) {
        server = view_start(root.c_str(), port);
        if (!server) return -1;
        fprintf(stderr, "devsim: view at %s\n", view_address(server).c_str());
        return 0;
    };
    beside.end = [&server](int status) {
        // A run that never started, or one ended by Ctrl-C, takes the view with it.
        if (status != 125 && status != 130) {
            fprintf(stderr, "devsim: the view stays at %s until Ctrl-C\n", view_address(server).c_str());
            wait_interrupt();
        }
        view_stop(server);
    };
    return devsim_cmd_run(argc, argv, &beside);
}

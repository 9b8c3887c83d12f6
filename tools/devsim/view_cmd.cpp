// devsim view, and devsim run --view: the view of a root beside a run or on its own.
#include "tools/devsim/commands.h"
#include "tools/devsim/view.h"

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
    "  only requests that carry it are served. Ctrl-C ends it.\n";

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

// "--port N" or "--port=N" at argv[*i]; moves *i past the value. 0 when it is not --port, 1 when
// parsed, -1 for a bad value.
static int port_option(int argc, char **argv, int *i, int *port)
{
    const char *arg = argv[*i];
    const char *value = nullptr;
    if (strcmp(arg, "--port") == 0)
        value = *i + 1 < argc ? argv[++*i] : "";
    else if (strncmp(arg, "--port=", 7) == 0)
        value = arg + 7;
    else
        return 0;
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    if (!*value || *end || n < 0 || n > 65535) {
        fprintf(stderr, "devsim: --port wants 0 to 65535, not '%s'\n", value);
        return -1;
    }
    *port = static_cast<int>(n);
    return 1;
}

int devsim_view_main(int argc, char **argv)
{
    const char *root = nullptr;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(VIEW_USAGE, stdout);
            return 0;
        }
        int rc = port_option(argc, argv, &i, &port);
        if (rc < 0) return 2;
        if (rc > 0) continue;
        if (argv[i][0] == '-' || root) {
            fprintf(stderr, "devsim view: unexpected %s\n%s", argv[i], VIEW_USAGE);
            return 2;
        }
        root = argv[i];
    }
    if (!root) {
        fputs(VIEW_USAGE, stderr);
        return 2;
    }
    view_server *server = view_start(root, port);
    if (!server) return 1;
    printf("devsim view: %s (Ctrl-C ends it)\n", view_address(server).c_str());
    fflush(stdout);
    wait_interrupt();
    view_stop(server);
    return 0;
}

int devsim_view_run_main(int argc, char **argv)
{
    // --view and --port are taken out before devsim run reads the rest; they belong to ROOT, which
    // then has to come first, as the usage shows it.
    std::vector<char *> rest = {argv[0]};
    bool view = false, port_given = false;
    int port = 0;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        int rc = port_option(argc, argv, &i, &port);
        if (rc < 0) return 125;
        port_given = port_given || rc > 0;
        if (rc > 0) continue;
        if (strcmp(argv[i], "--view") == 0)
            view = true;
        else
            rest.push_back(argv[i]);
    }
    for (; i < argc; ++i)
        rest.push_back(argv[i]);
    if (!view) {
        if (port_given) {
            fprintf(stderr, "devsim run: --port goes with --view\n");
            return 125;
        }
        return devsim_cmd_run(argc, argv);
    }
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "devsim run: with --view, ROOT comes first: devsim run ROOT --view ... -- COMMAND\n");
        return 125;
    }
    view_server *server = view_start(argv[1], port);
    if (!server) return 125;
    fprintf(stderr, "devsim: view at %s\n", view_address(server).c_str());
    rest.push_back(nullptr);
    int status = devsim_cmd_run(static_cast<int>(rest.size()) - 1, rest.data());
    // A run that never started, or one ended by Ctrl-C, takes the view with it.
    if (status != 125 && status != 130) {
        fprintf(stderr, "devsim: the view stays at %s until Ctrl-C\n", view_address(server).c_str());
        wait_interrupt();
    }
    view_stop(server);
    return status;
}

// devsim devinfo: the store's operations, run inside a device root.
#include "tools/devsim/device/device.h"

#include "libupgrader/devinfo/devinfo.h"
#include "libupgrader/devinfo/param.h"
#include "tools/devsim/cli/cli.h"
#include "tools/devsim/sandbox/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const char USAGE[] = "usage: devsim devinfo ROOT get NAME\n"
                            "       devsim devinfo ROOT set NAME VALUE\n"
                            "       devsim devinfo ROOT hwver TEXT\n"
                            "       devsim devinfo ROOT dump\n"
                            "Exit status: 0 done, 1 no such variable or the store refused the request,\n"
                            "2 bad usage, a hardware version too long or a root that could not be entered.\n";

// Each of these runs inside the root, after the store's init.

static int cmd_get(const std::string &name)
{
    char value[DEVINFO_VALUE_MAX + 2]; // the store keeps size - 2 characters
    if (kiv_devinfo_get_exten_variable(name.c_str(), value, sizeof value) != 0) {
        fprintf(stderr, "devsim devinfo: no variable %s\n", name.c_str());
        return 1;
    }
    printf("%s\n", value);
    return 0;
}

static int cmd_set(const std::string &name, const std::string &value)
{
    if (kiv_devinfo_set_exten_variable(name.c_str(), value.c_str()) != 0) {
        fprintf(stderr, "devsim devinfo: the store refused %s=%s\n", name.c_str(), value.c_str());
        return 1;
    }
    return 0;
}

// The text goes in with its NUL, as the package check writes it.
static int cmd_hwver(const std::string &text)
{
    if (text.size() + 1 > (size_t)DEVINFO_KEY_LEN) {
        fprintf(stderr, "devsim devinfo: hardware version longer than %d characters\n", DEVINFO_KEY_LEN - 1);
        return 2;
    }
    int len = (int)text.size() + 1;
    if (kiv_devinfo_set_hwver_key(text.c_str(), len) != len) {
        fprintf(stderr, "devsim devinfo: writing the hardware-version slot failed\n");
        return 1;
    }
    return 0;
}

// The document as the store holds it, and the hardware-version slot's text.
static int cmd_dump(void)
{
    char *text = mxmlSaveAllocString(devinfo_state.document, MXML_NO_CALLBACK);
    if (!text) {
        fprintf(stderr, "devsim devinfo: no document\n");
        return 1;
    }
    printf("store: %s\n%s", devinfo_state.path, text);
    free(text);
    char hwver[DEVINFO_KEY_LEN + 1] = {};
    int n = kiv_devinfo_get_hwver_key(hwver, DEVINFO_KEY_LEN);
    if (n < 0)
        printf("hwver: (unreadable)\n");
    else
        printf("hwver: %.*s\n", (int)strnlen(hwver, (size_t)n), hwver);
    return 0;
}

struct devinfo_request {
    std::string op, arg1, arg2;
};

static int run_request(const devinfo_request &req)
{
    if (kiv_devinfo_init() != 0) {
        fprintf(stderr, "devsim devinfo: the store did not initialise\n");
        return 1;
    }
    if (req.op == "get") return cmd_get(req.arg1);
    if (req.op == "set") return cmd_set(req.arg1, req.arg2);
    if (req.op == "hwver") return cmd_hwver(req.arg1);
    return cmd_dump();
}

// Checks the words after ROOT. Returns 0 and fills req, or -1.
static int parse_request(const std::vector<std::string> &words, devinfo_request *req)
{
    if (words.size() < 2) return -1;
    req->op = words[1];
    size_t want = req->op == "get"     ? 3
                  : req->op == "set"   ? 4
                  : req->op == "hwver" ? 3
                  : req->op == "dump"  ? 2
                                       : 0;
    if (words.size() != want) return -1;
    if (words.size() > 2) req->arg1 = words[2];
    if (words.size() > 3) req->arg2 = words[3];
    return 0;
}

int devsim_devinfo_main(int argc, char **argv)
{
    // A value may start with '-' (set NAME -1): every word after ROOT is the request's.
    const cli_command cmd{"devsim devinfo", USAGE, {}, true};
    cli_words words;
    int rc = cli_parse_or_say(cmd, argc, argv, &words, 2);
    if (rc >= 0) return rc;
    devinfo_request req;
    if (words.dashes || parse_request(words.positional, &req) != 0) return cli_say_bad(cmd, "", 2, true);
    // The store's paths are fixed (/dev/configdata, /flash/apps/...): it runs only inside the root.
    devsim_run_options opts;
    opts.root = words.positional[0];
    opts.body = [req] { return run_request(req); };
    opts.quiet = true;
    opts.timeout_s = 60;
    devsim_run_result result;
    if (devsim_run(&opts, &result) != 0) return 2;
    return result.status < 0 ? 2 : result.status;
}

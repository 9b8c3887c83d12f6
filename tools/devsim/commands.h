#pragma once
// The devsim subcommands. Each takes the arguments after its own name (argv[0] is the subcommand)
// and returns the process exit status. main.cpp dispatches through its table of these.

#include "tools/devsim/devsim.h"
#include "tools/devsim/options.h"

#include <csignal>
#include <functional>
#include <string>
#include <vector>

int devsim_cmd_create(int argc, char **argv);

// What goes beside a devsim run given --view (the view, in the tool): start before the run (-1: the
// run is not made), end after it with its exit status.
struct devsim_run_beside {
    std::function<int(const std::string &root, int port)> start;
    std::function<void(int status)> end;
};
int devsim_cmd_run(int argc, char **argv, const devsim_run_beside *beside = nullptr);
int devsim_cmd_key(int argc, char **argv);

// The option rows of devsim create, for commands that lay out a root of their own.
std::vector<cli_option> devsim_create_option_rows(devsim_create_options *opts);

// Makes SIGINT, SIGTERM and SIGHUP set the flag it returns, for devsim_run_options::interrupted: a
// subcommand then ends its runs in order. A process forked after the call has its own copy.
const volatile sig_atomic_t *devsim_catch_interrupts(void);
// Subcommands in files of their own have their own headers (shot.h: devsim_shot_main; devinfo_cmd.h:
// devsim_devinfo_main) and a row in main.cpp's table.

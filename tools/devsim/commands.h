#pragma once
// The devsim subcommands. Each takes the arguments after its own name (argv[0] is the subcommand)
// and returns the process exit status. main.cpp dispatches through its table of these.

#include "tools/devsim/devsim.h"

#include <csignal>

int devsim_cmd_create(int argc, char **argv);
int devsim_cmd_run(int argc, char **argv);
int devsim_cmd_key(int argc, char **argv);

// One of devsim create's options at argv[*i] ("--name VALUE" or "--name=VALUE"), for subcommands that
// lay out a root of their own. Returns 1 and moves *i onto the option's last word when it was taken,
// 0 when argv[*i] is none of them, -1 for a bad value.
int devsim_create_option(int argc, char **argv, int *i, devsim_create_options *opts);

// Makes SIGINT, SIGTERM and SIGHUP set the flag it returns, for devsim_run_options::interrupted: a
// subcommand then ends its runs in order. A process forked after the call has its own copy.
const volatile sig_atomic_t *devsim_catch_interrupts(void);
// Subcommands in files of their own have their own headers (shot.h: devsim_shot_main; devinfo_cmd.h:
// devsim_devinfo_main) and a row in main.cpp's table.

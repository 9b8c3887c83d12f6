#pragma once
// The devsim subcommands. Each takes the arguments after its own name (argv[0] is the subcommand)
// and returns the process exit status. main.cpp dispatches through its table of these.

int devsim_cmd_create(int argc, char **argv);
int devsim_cmd_run(int argc, char **argv);
int devsim_cmd_key(int argc, char **argv);
// Subcommands in files of their own have their own headers (shot.h: devsim_shot_main; devinfo_cmd.h:
// devsim_devinfo_main) and a row in main.cpp's table.

#pragma once
// The devsim subcommands. Each takes the arguments after its own name (argv[0] is the subcommand)
// and returns the process exit status. main.cpp dispatches through its table of these.

int devsim_cmd_create(int argc, char **argv);
int devsim_cmd_run(int argc, char **argv);
// Subcommands written in their own files register here and in main.cpp's table:
// int devsim_cmd_shot(int argc, char **argv);      // tools/devsim/shot.cpp
// int devsim_cmd_devinfo(int argc, char **argv);   // tools/devsim/devinfo_cmd.cpp

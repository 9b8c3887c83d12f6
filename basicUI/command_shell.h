#pragma once
// One /bin/sh that stays running and reads command lines from a socket. The backlight's commands run
// after every frame; a shell of their own per command is a process start each, which on the board costs
// more than the frame. Here the shell's builtins run them without starting anything.

#include <sys/types.h>

#include <cstddef>

// Runs the count command lines, in order, in the one shell (started on first use, again after it has
// died), and returns once it has run them all, as system() would. Each line must be one whole shell
// command without a line end. Their results are not reported. Returns 0, or -1 when the shell could not
// be started or did not answer; it is then ended, and the caller runs the commands another way.
int command_shell_run(const char *const *lines, size_t count);

// The running shell's process id, or -1 (tests).
pid_t command_shell_pid(void);

// Ends the shell (it reads the end of its input) and waits for it. A later run starts a new one.
void command_shell_stop(void);

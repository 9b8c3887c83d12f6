#pragma once
// The command-line conventions of the host tools (rompack, devsim, mkfont, mkpicture): every tool and
// subcommand answers --help and -h with its usage on standard output, --version with "TOOL VERSION",
// both with exit status 0, and an unknown option or a missing value names the help to read.

#include "tool_version.h"

// "--help" or "-h".
bool tool_is_help(const char *arg);
// "--version".
bool tool_is_version(const char *arg);

// Prints "TOOL VERSION" on standard output; name is the tool or "TOOL SUB", whose first word is taken.
// Returns 0, the exit status.
int tool_say_version(const char *name);

// Looks at argv[1..argc) up to a "--" for --help, -h or --version, for a command whose words are
// all its own (no option takes a value). Prints the usage or the version on standard output and
// returns 0; returns -1 when none of them is there.
int tool_answer_help_or_version(const char *name, const char *usage, int argc, char **argv);

// "NAME: unknown option or missing value: ARG (NAME --help)" on standard error. Returns status.
int tool_say_unknown_option(const char *name, const char *arg, int status);

// The word getopt or getopt_long has just refused ('?' or ':'): "-x" (in buf) for an unknown short
// option, the word itself for an unknown long option or one whose value is missing.
const char *tool_getopt_refused(char **argv, const char *optstring, char buf[3]);

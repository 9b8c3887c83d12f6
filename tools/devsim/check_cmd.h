#pragma once
// devsim check PACKAGE [device options] [--json]
// devsim check PACKAGE --fleet FILE [--jobs N] [--json]
// Whether a described device, or each device of a fleet file, would take the package, answered by the
// upgrader's own package check in a throwaway device root (preflight.h, fleet.h).

// argv[0] is the subcommand's name. Returns the exit status: 0 accepted (every device), 1 refused
// (any device, or a malformed fleet line), 2 bad usage, a file that cannot be read or a device that
// could not be checked.
int devsim_check_main(int argc, char **argv);

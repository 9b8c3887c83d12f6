#pragma once
// devsim devinfo ROOT get NAME | set NAME VALUE | hwver TEXT | dump
// Edits the device-information store of a device root with the store library itself, run inside
// the root, so a device can be prepared (lock variables, SW_protect, MID_VERSION, the
// hardware-version slot) before the upgrader runs on it.

// argv[0] is the subcommand's name. Returns the exit status: 0 done, 1 the store refused or the
// variable is missing, 2 bad usage or a root that cannot be entered.
int devsim_devinfo_main(int argc, char **argv);

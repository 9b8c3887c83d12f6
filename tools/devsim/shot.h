#pragma once
// devsim shot ROOT OUT.png: what a device root's panel shows, as a portrait 272 x 480 PNG.

// argv[0] is the subcommand ("shot"), argv[1] the device root, argv[2] the PNG to write ("--help" alone
// prints the usage). Returns the exit status: 0; 1 when the framebuffer cannot be read or the PNG not
// written; 2 for bad usage.
int devsim_shot_main(int argc, char **argv);

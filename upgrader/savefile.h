#pragma once
// Saving a package's special partition as a file: a data file is made with the device's own touch and
// chmod (from /tmp/bin, since the root file system may be rewritten), a program by this process
// itself; either is then written in one piece.

#include <cstddef>

// Makes sure path is a regular file of this user's with no other name (removing a link or another
// user's file there and creating the file exclusively, mode 0644), then runs "/tmp/bin/touch PATH"
// through the shell, at most 3 times (1 s apart), then "/tmp/bin/chmod 644 PATH". Logs each command;
// failures only lead on to the open that follows. When the path cannot be made ours, logs
// "%s is not this program's file, not prepared" and runs nothing.
void save_file_prepare(const char *path);

// Opens path read-write (never creating it, never through a link), writes len bytes of data in one
// write and makes the file exactly that long; a write that fails (or is short) empties the file
// instead (logged). Returns 0 once the file has opened, or -1 when it does not open or is not a
// regular file of this user's with one name (logged "%s open failed!").
int save_file_write(const char *path, const void *data, size_t len);

// Saves a program in a shared folder such as /tmp: removes whatever is at path, creates the file
// itself (exclusively, never through a link) with mode 0755, so no other user can have placed or
// rewrite it, and writes len bytes of data in one write. Returns 0, or -1 when the file cannot be
// created (logged "%s open failed!").
int save_file_create_program(const char *path, const void *data, size_t len);

// True when a shell status from system() means the shell ran and the command exited with 0.
bool shell_status_ok(int status);

#pragma once
// Saving a package's special partition as a file: a data file is made with the device's own touch and
// chmod (from /tmp/bin, since the root file system may be rewritten), a program by this process
// itself; either is then written in one piece.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// What a fixed name in a shared folder such as /tmp must hold.
enum tmp_kind { TMP_FILE, TMP_DIR };

// Whether path itself (a link is not followed) is a regular file with one name, or a folder, of this
// process's effective user with no write bit for group or others. Anything else at a fixed name of
// /tmp may have been put there by another user of the device.
bool tmp_entry_ours(const char *path, tmp_kind kind);
// The same test for an open file (regular, one name).
bool tmp_fd_ours(int fd);

// Makes path a file or folder of this process's own before anything is copied into, run from or read
// from it: one that is ours already is kept; anything else (a link, a FIFO, a device node, a file or
// folder of another user, or one that group or others may write) is removed, a folder with all it
// holds and never through a link, and path is made afresh (O_EXCL|O_NOFOLLOW, or mkdir) with mode.
// Returns 0, or -1 when the foreign entry cannot be removed or something stands there again (logged).
int tmp_claim(const char *path, tmp_kind kind, mode_t mode);
// Removes whatever is at path, a folder with all it holds, never following a link. Returns 0 when
// nothing is there any more, or -1 with errno set.
int tmp_remove_entry(const char *path);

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

// Saves a program in a shared folder such as /tmp: removes whatever is at path (a folder with all it
// holds), creates the file itself (exclusively, never through a link) with mode 0755, so no other
// user can have placed or rewrite it, runs "/tmp/bin/touch PATH" (logged "shellcmd:", at most 3
// times) and "/tmp/bin/chmod 755 PATH" on it, and writes len bytes of data in one write. Returns 0, or
// -1 when the file cannot be made or opened ("%s open failed!") or the write is short or fails
// ("%s write failed!", and the file is removed). With made, fills it with the file's status, so a
// caller can tell later whether path still holds this very file.
int save_file_create_program(const char *path, const void *data, size_t len, struct stat *made = nullptr);

// True when a shell status from system() means the shell ran and the command exited with 0.
bool shell_status_ok(int status);

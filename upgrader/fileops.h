#pragma once
// Every file operation that decides what a power cut leaves of a file this system rewrites (the store
// file, its backup and flag, the key slots, the key-value files, the special files saved from a
// package, the security counter's record) goes through one table, so a test can record them, or swap in failing ones, with no change
// to the callers. libc only: the key-value module and the device-information store both use it.

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

struct file_ops {
    // open(2); a file it creates gets mode 0644 (less the umask). The descriptor is closed with close(2).
    int (*open)(const char *path, int flags);
    ssize_t (*write)(int fd, const void *buf, size_t len); // write(2) at the descriptor's position
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t len);
    int (*rename)(const char *from, const char *to); // replaces to, atomically
    int (*unlink)(const char *path);
    // Makes the folder's entries (creations, renames, removals) durable.
    int (*fsync_folder)(const char *path);
};

// The real calls.
extern const file_ops FILE_OPS_SYSTEM;

// The table every such operation goes through: FILE_OPS_SYSTEM unless a test has set its own (and puts
// this back afterwards).
extern const file_ops *file_ops_route;

// Writes all of content at fd's position, pushes it to the medium, then makes the file exactly that
// long: the cut comes only after the new content is on the medium, so a power cut never leaves the
// old content cut short. The file is cut even when the push fails, so no old tail stays behind.
// Returns 0, or -1 when the write was short or failed, the push failed or the cut failed.
int file_ops_rewrite(int fd, const void *content, size_t len);

// Replaces the file at path by one holding content: written under a temporary name beside it (path
// with ".tmp" appended), pushed to the medium, given the old file's mode and owner (0644 and this
// user for a new file), renamed over path, and the folder pushed too. A power cut leaves the old file
// or the new one, never a mix. A link at path is followed: its target is replaced; anything at the
// temporary name is removed first, never followed. Returns 0, or -1 with errno set: path untouched
// and the temporary file removed, or, when only the folder could not be pushed after the rename, path
// holding the new content, which a cut may still undo.
int file_ops_replace(const char *path, const void *content, size_t len);

// Opens path as a stdio stream (mode "r", "r+" or "w+", as fopen) whose writes go through the route.
// *fd receives its descriptor, for fsync and device requests; fclose closes both. Returns the stream,
// or none with errno set.
FILE *file_ops_fopen(const char *path, const char *mode, int *fd);

// The folder that holds path's entry ("/a/b" -> "/a", "b" -> "."), cut to cap.
void file_ops_folder_of(const char *path, char *out, size_t cap);

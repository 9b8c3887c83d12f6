#pragma once
// Change notices for the files the device model depends on at every request: the folder that holds
// devices.conf, and the kept record file. With a watch armed and no notice since, a request may trust
// what it read before instead of asking the file system again; one read of the notice queue per
// request costs less than the stat of each file it replaces. Internal to the host backend.

enum notice_file { NOTICE_SETTINGS, NOTICE_RECORD };
inline constexpr int NOTICE_FILES = 2;

// Takes what the queue holds, once at the start of each request.
void notices_take(void);
// Whether the file's watch is armed and nothing has changed since it was armed.
bool notices_quiet(notice_file which);
// Watches path from now on (for NOTICE_SETTINGS a folder: anything written, made, moved or removed
// in it; for NOTICE_RECORD a file: its link count). Call before reading what the watch guards, so a
// change made while reading still shows; quiet is false when the watch cannot be armed.
void notices_arm(notice_file which, const char *path);
// Drops every watch and the queue (a new root).
void notices_forget(void);

#pragma once
// The stored form of the parameter document: behind the key slots, the XML text in enciphered
// 8-byte blocks (the last one filled up with zero bytes) and an enciphered end block of eight zero
// bytes; whatever an older, longer document left behind that is ignored. A save with backup goes
// through /flash/apps/configdata.bak and the flag file configdata.flag, so the next init can finish
// a store write that a power cut interrupted.

#include <mxml.h>

#include <cstddef>

// Reads the current store file from offset (the store passes 256) and parses the document.
// Returns the document (the caller owns it), or none after a log line naming the fault.
mxml_node_t *devinfo_load(long offset);

// Deciphers a document region in place and parses it. data holds size bytes plus one more, which
// this sets to NUL; path and offset only name the source in log lines. Returns the document, or none.
mxml_node_t *devinfo_parse_region(char *data, size_t size, const char *path, long offset);

// Writes the document over the document region of the current store file, through the backup and
// flag files when backup is non-zero. The caller holds the store's write lock (init excepted).
// Returns 0 once the store file has opened and been written, -1 otherwise; logs each step.
int devinfo_save(mxml_node_t *document, int backup);

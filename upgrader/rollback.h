#pragma once
// Rollback protection of a device built with a package key: the security counter signed into the
// last package it burned is kept in a file of the configuration partition, and a package whose
// counter is below it is refused, so an older signed package with a known fault cannot be put back.
// A device without a key keeps and checks nothing.

#include <cstddef>
#include <cstdint>

// Root's file, mode 0644: the counter in decimal and a line end, nothing else.
inline constexpr char ROLLBACK_COUNTER_PATH[] = "/config/upgrader_security_counter";
inline constexpr size_t ROLLBACK_COUNTER_TEXT_LEN = 21; // the 20 digits of 2^64 - 1 and the line end

// rollback_counter_read: no file, which is counter 0 (a device that never burned a counted package).
inline constexpr int ROLLBACK_COUNTER_NONE = 1;

// Reads the counter recorded at path into *out. Returns 0 when the file holds one, or
// ROLLBACK_COUNTER_NONE with *out = 0 when there is no file; -1 when the file is there but holds
// anything else, or cannot be read. Does not log.
int rollback_counter_read(const char *path, uint64_t *out);

// Replaces the record at path with counter so that a power cut leaves either the old record or the
// new one, whole: file_ops_replace writes it to path + ".tmp", syncs it, renames it over path and
// syncs the folder. Returns 0, or -1 with errno set: the old record stands, or the new one when only
// the folder's sync failed; a temporary file a cut left behind is replaced by the next call. Does not
// log.
int rollback_counter_write(const char *path, uint64_t counter);

// The device's check of a package whose signature holds, before anything is written. With no key
// built in it returns 0 and logs nothing. Otherwise it returns 0 when counter is not below the
// recorded one; when it is, or when the record is damaged, it logs why and
// UPD_MSG_ROM_SIGNATURE_ERR and returns -197.
int rollback_check(uint64_t counter);

// After a successful burn, with a key built in: records counter unless the record holds it or a
// higher one already. Logs what it did; a failed write is only logged, since the flash is written.
void rollback_record(uint64_t counter);

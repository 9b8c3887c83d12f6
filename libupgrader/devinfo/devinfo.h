#pragma once
// The device-information store: named extension variables, the device id and MAC and two raw key
// slots, kept in one store file (by default the store device). Each process initialises the store
// once, works on its own copy of the parameter document and writes the whole document back after
// every change. Every message goes straight to syslog with priority LOG_SYSLOG | LOG_ERR.

#include <mxml.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t DEVINFO_PATH_LEN = 128;
inline constexpr int DEVINFO_KEY_LEN = 128;           // each key slot
inline constexpr long DEVINFO_KEY_OFFSET = 0;         // key slot 0
inline constexpr long DEVINFO_HWVER_KEY_OFFSET = 128; // hardware-version key slot
inline constexpr long DEVINFO_DOC_OFFSET = 256;       // the enciphered document starts behind the slots
inline constexpr size_t DEVINFO_ID_LEN = 8;
inline constexpr size_t DEVINFO_MAC_LEN = 6;
inline constexpr int DEVINFO_LOG_PRIORITY = 43; // LOG_SYSLOG | LOG_ERR

inline constexpr char DEVINFO_STORE_PATH[] = "/dev/configdata";
inline constexpr char DEVINFO_BACKUP_PATH[] = "/flash/apps/configdata.bak";
inline constexpr char DEVINFO_FLAG_PATH[] = "/flash/apps/configdata.flag";

struct DevinfoState {
    char path[DEVINFO_PATH_LEN];  // the current store file; moves only during init
    mxml_node_t *document;        // root (XML declaration) of the document; installed by init
    pthread_rwlock_t *lock;       // made by the first init, never freed
    uint8_t id[DEVINFO_ID_LEN];   // what init parsed from the "id" param; setters leave it alone
    uint8_t mac[DEVINFO_MAC_LEN]; // the same for "mac"
};

// The one per process. Zero until kiv_devinfo_init fills it; read and changed by every operation
// below under its lock, except the id and MAC caches, which only init writes.
extern DevinfoState devinfo_state;

// Completes a save that was cut short, makes the lock, loads (or builds) and upgrades the document
// and parses the cached id and MAC. Call once, before any other operation and any other thread.
// Returns 0 when the store is ready, -1 otherwise; logs each step.
int kiv_devinfo_init(void);

// Copies the extension variable's value into out (at most size - 2 characters and a NUL). Returns 0
// when found, -1 otherwise; out is the empty text whenever it could be written.
int kiv_devinfo_get_exten_variable(const char *name, char *out, int size);
// Stores value (absent: the empty text) under name and saves the document with backup.
// Returns the save's result, or -1 for a pair the document cannot hold.
int kiv_devinfo_set_exten_variable(const char *name, const char *value);

// The key slots: at most 128 bytes each, read or written straight in the store file.
// Return the bytes transferred, or -1 for bad arguments or a store file that does not open.
int kiv_devinfo_get_key(void *buf, int len);
int kiv_devinfo_set_key(const void *data, int len);
int kiv_devinfo_get_hwver_key(void *buf, int len);
int kiv_devinfo_set_hwver_key(const void *data, int len);

// The id and MAC that the last init parsed. Return 0, or -1 (out all zero) when none was stored.
int kiv_devinfo_get_id(uint8_t out[DEVINFO_ID_LEN]);
int kiv_devinfo_get_mac(uint8_t out[DEVINFO_MAC_LEN]);
// Writes the id into the document, once: -1 when the stored id is not empty or id is all zero.
int kiv_devinfo_set_id(const uint8_t id[DEVINFO_ID_LEN]);
// Writes the MAC into the document; 0 without a save when it is already stored; -1 for all zero.
int kiv_devinfo_set_mac(const uint8_t mac[DEVINFO_MAC_LEN]);

// Names the current store file: at most 126 characters are kept.
void devinfo_set_path(const char *path);

// Reads len bytes, retrying interrupted reads. Returns the bytes read, or -1 when nothing could be
// read because of an error (logged).
int devinfo_read_all(FILE *stream, void *buf, int len);
// Writes len bytes, retrying interrupted writes; logs every attempt. Returns the bytes written.
int devinfo_write_all(FILE *stream, const void *data, int len);
// Asks the store device open at fd to accept writes. Returns 0, or -1 (logged) where the file refuses,
// as every regular file does; the caller writes anyway.
int devinfo_write_enable(int fd);

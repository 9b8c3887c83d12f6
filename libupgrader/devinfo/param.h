#pragma once
// The parameter document: a Mini-XML tree of the XML declaration, a "config" element with its
// "version", the device params ("id", "mac", "os", "cpu") and the "exten" group of extension
// variables, each a "param" element with "name" and "value". Routines that read or change the
// store's document expect the caller to hold the store's lock, except those that init calls.

#include <mxml.h>

#include <cstddef>
#include <cstdint>

inline constexpr char DEVINFO_DOC_VERSION[] = "1.16"; // the version this store writes
inline constexpr size_t DEVINFO_NAME_MAX = 128;       // names are shorter than this
inline constexpr size_t DEVINFO_VALUE_MAX = 1024;     // values are shorter than this
inline constexpr int DEVINFO_ID_TEXT_LEN = 24;        // "0a1b-2c3d-4e5f-6a7b" and a NUL, with room
inline constexpr int DEVINFO_MAC_TEXT_LEN = 18;       // "00:1a:2b:3c:4d:5e" and a NUL

// The first "param" anywhere in the document whose "name" is name (device params stand first).
mxml_node_t *devinfo_find_param(mxml_node_t *document, const char *name);
// The first "param" inside the first "exten" group whose "name" is name; never one outside it.
mxml_node_t *devinfo_find_exten_param(mxml_node_t *document, const char *name);

// Whether the pair may be stored: short enough, and read back unchanged after a trip through XML
// text. Returns 0 or -1; logs only the length faults.
int devinfo_test_param(const char *name, const char *value);

// Writes count bytes as lowercase hex into out, with separator before every group-th byte when
// group and separator are non-zero. Stops at capacity; terminated when shorter. Returns 0 or -1.
int devinfo_hex_format(const uint8_t *bytes, int count, char *out, int capacity, int group, char separator);
// Reads exactly count bytes of hex digits from text; separator (if non-zero) may stand between
// bytes. Returns 0 and fills out, or -1 and leaves out as it was.
int devinfo_hex_parse(const char *text, uint8_t *out, int count, char separator);

// Builds the default document: empty id and mac, os "uclinux", cpu "arm", an empty exten group.
// Returns it (the caller owns it), or none when memory runs out.
mxml_node_t *devinfo_create_default(void);

// Runs the upgrade steps from the document's version up to the current one, without saving.
// Returns 1 when it changed the document (a stopped chain included), 0 when not; logs each step.
// Version "1.0" is not a step: devinfo_upgrade replaces such a document.
int devinfo_upgrade_steps(mxml_node_t *document);
// Brings a loaded document to the current version: the steps, then a save with backup when they
// changed it; a version "1.0" document is freed and replaced by the default one (not saved).
// Returns the document to use, or none.
mxml_node_t *devinfo_upgrade(mxml_node_t *document);

// Parses the "id" and "mac" params into the store's caches. Returns 0, or -1 when one is missing
// (logged) or does not parse. Empty values leave their cache zero.
int devinfo_parse_fixed(mxml_node_t *document);

// Feeds arbitrary bytes to the key-value reader as a file. Besides the sanitizers, every value found
// must be a run of the file's own bytes: anything else was read from outside the file.
#include "upgrader/kv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

char input_file[] = "/tmp/fuzz_kv_readXXXXXX";

void remove_input()
{
    unlink(input_file);
}

const char *input_path()
{
    static bool made = false;
    if (!made) {
        int fd = mkstemp(input_file);
        if (fd < 0) abort();
        close(fd);
        atexit(remove_input);
        made = true;
    }
    return input_file;
}

void store(const char *path, const uint8_t *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

void check_read(const char *section, const char *key, size_t value_len, const uint8_t *data, size_t size,
                const char *path)
{
    char value[128];
    memset(value, 'X', sizeof value);
    int found = config_read_string(section, key, value, value_len, nullptr, path);
    if (found != 0 && found != 1) abort();
    // Not found and no default: the buffer is untouched; found: nothing past value_len is.
    for (size_t i = found ? value_len : 0; i < sizeof value; i++)
        if (value[i] != 'X') abort();
    if (!found) return;
    size_t len = strnlen(value, value_len);
    if (len >= value_len) abort(); // not terminated inside the buffer
    if (len > 0 && !memmem(data, size, value, len)) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *path = input_path();
    store(path, data, size);

    // The device's own lookups, and a section and key taken from the input itself.
    static const char *const pairs[][2] = {
        {"Version", "RomVersion"},
        {"Version", "Mtd0Version"},
        {"mtd", "mtd0"},
        {"mtd", "mtd8"},
        {"mtd2", "bad_blocks"},
        {"", ""},
        {"S", "k"},
    };
    for (const auto &pair : pairs) {
        check_read(pair[0], pair[1], 100, data, size, path);
        check_read(pair[0], pair[1], 1, data, size, path);
    }
    char section[9] = {}, key[9] = {};
    if (size >= 16) {
        memcpy(section, data, 8);
        memcpy(key, data + 8, 8);
        check_read(section, key, 100, data, size, path);
        check_read(section, key, 7, data, size, path);
    }
    return 0;
}

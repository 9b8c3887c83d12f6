#include "kv.h"

// Placeholder until the reader and writer land.
int config_read_string(const char *, const char *, char *, size_t, const char *, const char *)
{
    return 0;
}

int config_write_int(const char *, const char *, int)
{
    return KV_WRITE_NO_PATH;
}

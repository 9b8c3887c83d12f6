#pragma once
// What the store's own files share and nothing else needs.

#include "upgrader/fileops.h"

#include <mxml.h>

#include <cstdio>

// Every message of the store, successes included, goes to syslog with the store's priority.
void devinfo_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends Mini-XML's parse complaints of the calling thread to the store's log instead of stderr.
void devinfo_route_xml_errors(void);

// A document owner for scratch trees, so every early return frees them.
class unique_xml {
public:
    explicit unique_xml(mxml_node_t *node = nullptr) : node_(node) {}
    unique_xml(const unique_xml &) = delete;
    unique_xml &operator=(const unique_xml &) = delete;
    ~unique_xml() { reset(); }
    mxml_node_t *get() const { return node_; }
    mxml_node_t *release()
    {
        mxml_node_t *n = node_;
        node_ = nullptr;
        return n;
    }
    void reset(mxml_node_t *node = nullptr)
    {
        if (node_) mxmlDelete(node_);
        node_ = node;
    }

private:
    mxml_node_t *node_;
};

// A stream of one of the store's files, opened through the file route (so its writes are the route's),
// with its descriptor for fsync and the write-enable request. Closed on every return.
class devinfo_stream {
public:
    devinfo_stream(const char *path, const char *mode) : file_(file_ops_fopen(path, mode, &fd_)) {}
    devinfo_stream(const devinfo_stream &) = delete;
    devinfo_stream &operator=(const devinfo_stream &) = delete;
    ~devinfo_stream() { close(); }
    FILE *file() const { return file_; }
    int fd() const { return fd_; }
    void close()
    {
        if (file_) fclose(file_);
        file_ = nullptr;
        fd_ = -1;
    }

private:
    int fd_ = -1;
    FILE *file_;
};

// Pushes what was written to the stream to the medium. Returns false (logged) when it may not be
// there. The store device may have no cache to push (EINVAL); that is no fault.
bool devinfo_flush_to_disk(devinfo_stream *stream, const char *path);

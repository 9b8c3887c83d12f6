#pragma once
// What the store's own files share and nothing else needs.

#include <mxml.h>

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

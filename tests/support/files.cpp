/*
 * Thin file helpers that report failure as an empty string or false, never as a test failure.
 */
#include "tests/support/files.h"

#include "tools/devsim/sandbox/sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

std::string file_text(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    // Appending by count keeps NUL bytes; a file of exactly 65536 bytes takes one full read and a
    // second that returns 0.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

bool file_put(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing comes first so that the file is closed even after a short write, and an error met
    // only while flushing still gives false.
    return fclose(f) == 0 && ok;
}

std::string temp_file(const std::string &prefix)
{
    std::string name = "/tmp/" + prefix + "XXXXXX";
    // mkstemp rewrites the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return "";
    close(fd);
    return buf.data();
}

std::string temp_dir(const std::string &prefix)
{
    std::string name = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

bool remove_tree(const std::string &path)
{
    return fs_remove_tree(path) == 0;
}

std::vector<std::string> text_lines(const std::string &text)
{
    return fs_lines(text);
}

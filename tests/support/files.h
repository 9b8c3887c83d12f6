#pragma once
// Whole-file reads and writes for the suites' own fixtures on the host.

#include <string>
#include <vector>

// The whole file, or empty when it cannot be read.
std::string file_text(const std::string &path);
// The lines of text without their line ends; a last line without one counts too.
std::vector<std::string> text_lines(const std::string &text);
// Makes a new empty file /tmp/<prefix>XXXXXX and returns its path, or empty when it cannot.
std::string temp_file(const std::string &prefix);
// Makes a new folder /tmp/<prefix>XXXXXX and returns its path, or empty when it cannot.
std::string temp_dir(const std::string &prefix);
// Removes a file or a folder with everything in it, never following a link. Returns whether it is gone.
bool remove_tree(const std::string &path);
// Replaces the file with text. Returns false when it cannot be written.
bool file_put(const std::string &path, const std::string &text);

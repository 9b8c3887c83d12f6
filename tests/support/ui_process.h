#pragma once
// A sandboxed body is a fork of the test process, whose UI state may already hold an earlier
// display, fonts or form: this puts the library back to a freshly started program's state and opens
// the log to syslog under log_name.
void ui_fresh_process(const char *log_name);

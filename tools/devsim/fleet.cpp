// A fleet file, its devices checked in parallel worker processes, and the answer as a table or JSON.
#include "tools/devsim/fleet.h"

#include "upgrader/hwversion.h"
#include "upgrader/result.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

using json = nlohmann::json;

static int fail_line(fleet_entry *out, const std::string &why)
{
    out->error = why;
    return -1;
}

// A variable's value: a string, or an integer written as JSON has it ("LCOK_NMS": 1).
static int var_value(const json &v, std::string *out)
{
    if (v.is_string()) {
        *out = v.get<std::string>();
        return 0;
    }
    if (v.is_number_integer()) {
        *out = v.dump();
        return 0;
    }
    return -1;
}

static int fleet_vars(const json &vars, fleet_entry *out)
{
    if (!vars.is_object()) return fail_line(out, "\"vars\" is not an object");
    for (const auto &[name, value] : vars.items()) {
        std::string text, why;
        if (var_value(value, &text) < 0) return fail_line(out, "variable " + name + " is not a string");
        if (device_desc_add_var(&out->desc, name, text, &why) < 0) return fail_line(out, why);
    }
    return 0;
}

static int fleet_keys(const json &j, fleet_entry *out)
{
    std::string why;
    // The name first, so that a line refused for another key is still reported under it.
    auto name = j.find("name");
    if (name != j.end() && name->is_string()) out->name = name->get<std::string>();
    for (const auto &[key, value] : j.items()) {
        if (key == "vars") {
            if (fleet_vars(value, out) < 0) return -1;
        } else if (key == "tool_exists") {
            if (!value.is_boolean()) return fail_line(out, "\"tool_exists\" is not true or false");
            out->desc.tool_exists = value.get<bool>();
        } else if (key == "name" || key == "hwver" || key == "rom_version") {
            if (!value.is_string()) return fail_line(out, "\"" + key + "\" is not a string");
            std::string text = value.get<std::string>();
            if (key == "rom_version") device_desc_set_rom_version(&out->desc, text);
            if (key == "hwver" && device_desc_set_hwver(&out->desc, text, &why) < 0)
                return fail_line(out, why);
        } else {
            return fail_line(out, "unknown key \"" + key + "\"");
        }
    }
    return 0;
}

bool fleet_parse_line(const std::string &text, int line, const device_desc &base, fleet_entry *out)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return false;
    *out = fleet_entry{};
    out->line = line;
    out->desc = base;
    out->name = "line " + std::to_string(line);
    try {
        json j = json::parse(text);
        if (!j.is_object())
            fail_line(out, "not a JSON object");
        else
            fleet_keys(j, out);
    } catch (const json::exception &e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ..." -> from "column".
        std::string what = e.what();
        size_t at = what.find("column");
        fail_line(out, "not JSON: " + (at == std::string::npos ? what : what.substr(at)));
    }
    return true;
}

int fleet_read(const char *path, const device_desc &base, std::vector<fleet_entry> *out, std::string *why)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        *why = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    out->clear();
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int line = 0;
    while ((n = getline(&buf, &cap, f)) >= 0) {
        fleet_entry e;
        if (fleet_parse_line(std::string(buf, static_cast<size_t>(n)), ++line, base, &e)) out->push_back(e);
    }
    bool failed = ferror(f) != 0;
    free(buf);
    fclose(f);
    if (failed) {
        *why = std::string(path) + ": read error";
        return -1;
    }
    return 0;
}

static preflight_result unchecked(const fleet_entry &e, const char *verdict, const std::string &why)
{
    preflight_result r;
    r.name = e.name;
    r.line = e.line;
    r.verdict = verdict;
    r.reason = why;
    return r;
}

// A worker: checks entries first, first + jobs, ... and writes each result as a JSON line to fd.
[[noreturn]] static void fleet_worker(const std::vector<uint8_t> &image,
                                      const std::vector<const fleet_entry *> &todo, size_t first, size_t jobs,
                                      const preflight_options &opts, int fd)
{
    for (size_t i = first; i < todo.size(); i += jobs) {
        if (opts.interrupted && *opts.interrupted) break;
        preflight_result r;
        r.name = todo[i]->name;
        r.line = todo[i]->line;
        preflight_check_device(image, todo[i]->desc, opts, &r);
        std::string text = preflight_to_json(r) + "\n";
        for (size_t done = 0; done < text.size();) {
            ssize_t w = write(fd, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) _exit(1);
            done += static_cast<size_t>(w);
        }
    }
    _exit(0);
}

struct worker_pipe {
    pid_t pid;
    int fd;
    std::string pending;
};

// Takes the complete lines a worker has sent.
static void take_lines(worker_pipe *w, std::map<int, preflight_result> *got)
{
    size_t end;
    while ((end = w->pending.find('\n')) != std::string::npos) {
        preflight_result r;
        if (preflight_from_json(w->pending.substr(0, end), &r) == 0) (*got)[r.line] = r;
        w->pending.erase(0, end + 1);
    }
}

static void collect(std::vector<worker_pipe> *workers, std::map<int, preflight_result> *got)
{
    size_t open_count = workers->size();
    while (open_count > 0) {
        std::vector<pollfd> fds;
        for (const worker_pipe &w : *workers)
            fds.push_back({w.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t k = 0; k < workers->size(); ++k) {
            worker_pipe &w = (*workers)[k];
            if (w.fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(w.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n > 0) {
                w.pending.append(buf, static_cast<size_t>(n));
                take_lines(&w, got);
                continue;
            }
            close(w.fd);
            w.fd = -1;
            --open_count;
        }
    }
    for (worker_pipe &w : *workers) {
        if (w.fd >= 0) close(w.fd);
        waitpid(w.pid, nullptr, 0);
    }
}

std::vector<preflight_result> fleet_check(const std::vector<uint8_t> &image,
                                          const std::vector<fleet_entry> &entries, int jobs,
                                          const preflight_options &opts)
{
    std::vector<const fleet_entry *> todo;
    for (const fleet_entry &e : entries)
        if (e.error.empty()) todo.push_back(&e);
    size_t n_jobs = jobs < 1 ? 1 : static_cast<size_t>(jobs);
    if (n_jobs > todo.size()) n_jobs = todo.size();

    fflush(nullptr); // nothing buffered is written twice by the workers
    std::vector<worker_pipe> workers;
    for (size_t k = 0; k < n_jobs; ++k) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0) break;
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            for (const worker_pipe &w : workers)
                close(w.fd);
            fleet_worker(image, todo, k, n_jobs, opts, p[1]);
        }
        close(p[1]);
        if (pid < 0) {
            close(p[0]);
            break;
        }
        workers.push_back({pid, p[0], {}});
    }
    std::map<int, preflight_result> got;
    collect(&workers, &got);

    std::vector<preflight_result> results;
    for (const fleet_entry &e : entries) {
        if (!e.error.empty()) {
            results.push_back(unchecked(e, PREFLIGHT_MALFORMED, e.error));
            continue;
        }
        auto it = got.find(e.line);
        results.push_back(
            it != got.end() ? it->second
                            : unchecked(e, PREFLIGHT_ERROR, "not checked: interrupted, or its worker ended"));
    }
    return results;
}

fleet_counts fleet_count_results(const std::vector<preflight_result> &results)
{
    fleet_counts c;
    for (const preflight_result &r : results) {
        ++c.verdicts[r.verdict];
        if (r.verdict == PREFLIGHT_REFUSED) ++c.codes[r.code];
    }
    return c;
}

std::string fleet_code_column(const preflight_result &r)
{
    bool checked = r.verdict != PREFLIGHT_MALFORMED && r.verdict != PREFLIGHT_ERROR;
    return checked ? std::to_string(r.code) : "-";
}

// What an accepted device would go through: the partitions written, the store's changes, the hand-over.
static std::string accepted_text(const preflight_result &r)
{
    std::string text;
    for (const std::string &p : r.partitions)
        text += (text.empty() ? "writes " : " ") + p;
    for (const preflight_change &c : r.changes) {
        if (c.what == HWVER_FILE) continue; // every check writes it
        text += (text.empty() ? "" : "; ") + c.what + " -> " + c.after;
    }
    if (r.handover) text += std::string(text.empty() ? "" : "; ") + "hands over to the package's tool";
    return text;
}

std::string fleet_reason_column(const preflight_result &r)
{
    return r.verdict == PREFLIGHT_ACCEPTED || r.verdict == PREFLIGHT_HANDOVER ? accepted_text(r) : r.reason;
}

std::vector<std::pair<int, int>> fleet_refusals_by_count(const fleet_counts &c)
{
    std::vector<std::pair<int, int>> codes(c.codes.begin(), c.codes.end());
    std::stable_sort(codes.begin(), codes.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    return codes;
}

std::string fleet_refusal_message(int code)
{
    const char *text = upgrader_msg_text(code);
    return text ? std::string(text, strcspn(text, "\n")) : "(no UPD_MSG_ text)";
}

void fleet_print_table(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs)
{
    int width = 4;
    for (const preflight_result &r : results)
        width = std::max(width, std::min(40, static_cast<int>(r.name.size())));
    fprintf(out, "%-*s  %-9s  %5s  %s\n", width, "name", "verdict", "code", "reason");
    for (const preflight_result &r : results) {
        fprintf(out, "%-*s  %-9s  %5s  %s\n", width, r.name.c_str(), r.verdict.c_str(),
                fleet_code_column(r).c_str(), fleet_reason_column(r).c_str());
    }
    fleet_counts c = fleet_count_results(results);
    fprintf(out, "\n%zu lines:", results.size());
    const char *sep = " ";
    for (const char *v : FLEET_VERDICT_ORDER) {
        if (!c.verdicts.count(v)) continue;
        fprintf(out, "%s%d %s", sep, c.verdicts[v], v);
        sep = ", ";
    }
    fprintf(out, "\n");
    for (const auto &[code, n] : fleet_refusals_by_count(c))
        fprintf(out, "  refused %d %s: %d\n", code, fleet_refusal_message(code).c_str(), n);
    fprintf(out, "checked in %.2f s with %d job%s\n", seconds, jobs, jobs == 1 ? "" : "s");
}

void fleet_print_json(FILE *out, const std::vector<preflight_result> &results, double seconds, int jobs)
{
    for (const preflight_result &r : results)
        fprintf(out, "%s\n", preflight_to_json(r).c_str());
    fleet_counts c = fleet_count_results(results);
    json codes = json::object();
    for (const auto &[code, n] : c.codes)
        codes[std::to_string(code)] = n;
    json summary = {{"devices", results.size()},
                    {"verdicts", c.verdicts},
                    {"refusals", codes},
                    {"seconds", seconds},
                    {"jobs", jobs}};
    fprintf(out, "%s\n", json{{"summary", summary}}.dump().c_str());
}

// A fleet file, read as a stream, each distinct device checked once in a pool of workers that each
// reuse one device root, and the answer for every line written in input order as a table or JSON.
#include "tools/devsim/preflight/preflight.h"

#include "tools/devsim/sandbox/sandbox.h"
#include "tools/devsim/work/pool.h"
#include "upgrader/hwversion.h"
#include "upgrader/result.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>

using json = nlohmann::json;

// ---- the rules for a line's members, shared by both readers

int fleet_fail(fleet_line *out, std::string why)
{
    out->error = std::move(why);
    return -1;
}

void fleet_line_start(fleet_line *out, int line)
{
    out->line = line;
    out->name = "line " + std::to_string(line);
    out->error.clear();
    out->has_hwver = out->has_rom_version = out->has_tool = false;
    out->tool_exists = false;
    out->var_count = 0; // the entries stay, so their strings keep their room for the next line
}

int fleet_take_var(fleet_line *out, std::string_view name, const fleet_member &value)
{
    if (value.kind != fleet_value::string && value.kind != fleet_value::integer)
        return fleet_fail(out, "variable " + std::string(name) + " is not a string");
    std::string why;
    if (device_desc_check_var(name, value.text, &why) < 0) return fleet_fail(out, why);
    if (out->var_count == out->vars.size()) out->vars.emplace_back();
    out->vars[out->var_count].first.assign(name);
    out->vars[out->var_count].second.assign(value.text);
    ++out->var_count;
    return 0;
}

int fleet_take_member(fleet_line *out, std::string_view key, const fleet_member &value)
{
    std::string why;
    if (key == "vars") return fleet_fail(out, "\"vars\" is not an object");
    if (key == "tool_exists") {
        if (value.kind != fleet_value::boolean)
            return fleet_fail(out, "\"tool_exists\" is not true or false");
        out->has_tool = true;
        out->tool_exists = value.flag;
        return 0;
    }
    if (key != "name" && key != "hwver" && key != "rom_version")
        return fleet_fail(out, "unknown key \"" + std::string(key) + "\"");
    if (value.kind != fleet_value::string)
        return fleet_fail(out, "\"" + std::string(key) + "\" is not a string");
    if (key == "hwver") {
        if (device_desc_check_hwver(value.text, &why) < 0) return fleet_fail(out, why);
        out->has_hwver = true;
        out->hwver.assign(value.text);
    } else if (key == "rom_version") {
        out->has_rom_version = true;
        out->rom_version.assign(value.text);
    }
    return 0;
}

// ---- the description a line gives, and its key

namespace {

// A line on top of the base: every field that a line can set, as the check will see it.
struct merged_view {
    std::string_view hwver;
    bool has_rom_version;
    std::string_view rom_version; // meaningful only with has_rom_version
    bool tool_exists;
    std::vector<std::pair<std::string_view, std::string_view>> vars; // sorted by name, the last of each
};

} // namespace

static void merge(const device_desc &base, const fleet_line &l, merged_view *m)
{
    m->hwver = l.has_hwver ? std::string_view(l.hwver) : std::string_view(base.hwver);
    m->has_rom_version = l.has_rom_version ? l.rom_version != "none" : base.has_rom_version;
    m->rom_version =
        l.has_rom_version ? std::string_view(l.rom_version) : std::string_view(base.create.rom_version);
    m->tool_exists = l.has_tool ? l.tool_exists : base.tool_exists;
    m->vars.clear();
    for (const auto &[name, value] : base.vars)
        m->vars.emplace_back(name, value);
    for (size_t i = 0; i < l.var_count; ++i)
        m->vars.emplace_back(l.vars[i].first, l.vars[i].second);
    // The store keeps a variable's last value; the order they were set in changes nothing the check reads.
    std::stable_sort(m->vars.begin(), m->vars.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < m->vars.size(); ++i) {
        if (i + 1 < m->vars.size() && m->vars[i + 1].first == m->vars[i].first) continue;
        m->vars[kept++] = m->vars[i];
    }
    m->vars.resize(kept);
}

static void key_field(std::string *key, std::string_view text)
{
    uint32_t len = static_cast<uint32_t>(text.size());
    key->append(reinterpret_cast<const char *>(&len), sizeof len);
    key->append(text);
}

// Every field, each with its length before it, so no two descriptions share a key.
static void make_key(const merged_view &m, std::string *key)
{
    key->clear();
    key_field(key, m.hwver);
    key->push_back(m.has_rom_version ? 'v' : 'n');
    if (m.has_rom_version) key_field(key, m.rom_version);
    key->push_back(m.tool_exists ? 't' : 'f');
    for (const auto &[name, value] : m.vars) {
        key_field(key, name);
        key_field(key, value);
    }
}

// What a worker is sent: the whole description as a fleet line, every field set.
static std::string job_text(const merged_view &m)
{
    json vars = json::object();
    for (const auto &[name, value] : m.vars)
        vars[std::string(name)] = std::string(value);
    json j = {{"hwver", std::string(m.hwver)},
              {"rom_version", m.has_rom_version ? std::string(m.rom_version) : std::string("none")},
              {"tool_exists", m.tool_exists},
              {"vars", vars}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

device_desc fleet_line_desc(const device_desc &base, const fleet_line &l)
{
    device_desc d = base;
    if (l.has_hwver) d.hwver = l.hwver;
    if (l.has_rom_version) device_desc_set_rom_version(&d, l.rom_version);
    if (l.has_tool) d.tool_exists = l.tool_exists;
    for (size_t i = 0; i < l.var_count; ++i)
        d.vars.push_back(l.vars[i]);
    return d;
}

// ---- counts and columns

static preflight_result unchecked(int line, const std::string &name, const char *verdict,
                                  const std::string &why)
{
    preflight_result r;
    r.name = name;
    r.line = line;
    r.verdict = verdict;
    r.reason = why;
    return r;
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

// ---- the run

namespace {

inline constexpr int NAME_WIDTH_MAX = 40; // the table's name column, at most
inline constexpr int POLL_EVERY = 64;     // lines read between looks for answers that have come

// One distinct description: its answer once a worker has given it.
struct fleet_kind {
    bool done = false;
    preflight_result result; // without a name or line
    preflight_json_pieces pieces;
    std::string code_column, reason_column;
    int lines = 0; // lines answered with it
};

struct waiting_line {
    int line;
    std::string name;
    fleet_kind *kind;  // null: the line is malformed
    std::string error; // why, for a malformed line
};

class fleet_run {
public:
    fleet_run(const std::vector<uint8_t> &image, const device_desc &base, const fleet_options &opts,
              FILE *out, int width, fleet_outcome *outcome);
    void take_line(const fleet_line &l);
    // While the input waits for its writer: the answers that have come, written out.
    void idle();
    void finish();

private:
    std::string answer(const std::string &job);
    void settle(int rc, const std::string &answer);
    void take_answers(bool wait);
    void flush_ready();
    void write_line(const waiting_line &w);
    void write_summary();

    const std::vector<uint8_t> &image_;
    const device_desc &base_;
    device_desc job_base_; // the base without its variables: a job carries the merged ones
    const fleet_options &opts_;
    FILE *out_;
    int width_;
    fleet_outcome *outcome_;
    double started_;

    // Each worker's own copies (the pool forks them): the root it keeps and its reader.
    preflight_server server_;
    fleet_json job_reader_;
    fleet_line job_line_;
    worker_pool pool_;

    std::unordered_map<std::string, fleet_kind> kinds_; // by key; a kind's address never moves
    std::deque<fleet_kind *> submitted_;                // waiting for the pool, in submission order
    std::deque<waiting_line> window_;
    merged_view merged_;
    std::string key_, text_;
    int since_poll_ = 0;
    int checked_ = 0; // kinds a worker answered for
};

} // namespace

fleet_run::fleet_run(const std::vector<uint8_t> &image, const device_desc &base, const fleet_options &opts,
                     FILE *out, int width, fleet_outcome *outcome)
    : image_(image), base_(base), job_base_(base), opts_(opts), out_(out), width_(width), outcome_(outcome),
      started_(devsim_now_s()),
      pool_(pool_work{nullptr, [this](const std::string &job) { return answer(job); }, nullptr,
                      [this] { preflight_server_stop(&server_); }},
            opts.jobs, opts.check.interrupted, opts.queue_per_start)
{
    job_base_.vars.clear();
    *outcome_ = fleet_outcome{};
}

// In a worker: the job is a complete description written by job_text.
std::string fleet_run::answer(const std::string &job)
{
    preflight_result r;
    if (job_reader_.parse(job, 0, &job_line_) < 0) {
        r.verdict = PREFLIGHT_ERROR;
        r.reason = "the worker could not read its job: " + job_line_.error;
    } else {
        preflight_server_check(&server_, image_, fleet_line_desc(job_base_, job_line_), opts_.check, &r);
    }
    return preflight_to_json(r);
}

void fleet_run::take_line(const fleet_line &l)
{
    waiting_line w{l.line, l.name, nullptr, l.error};
    if (l.error.empty()) {
        merge(base_, l, &merged_);
        make_key(merged_, &key_);
        auto [it, added] = kinds_.try_emplace(key_);
        w.kind = &it->second;
        if (added) {
            submitted_.push_back(w.kind);
            pool_.submit(job_text(merged_));
        }
    }
    window_.push_back(std::move(w));
    if (++since_poll_ >= POLL_EVERY) {
        since_poll_ = 0;
        take_answers(false);
    }
    flush_ready();
    while (window_.size() >= opts_.window) {
        take_answers(true);
        flush_ready();
    }
}

// The next kind's answer, or why it has none.
void fleet_run::settle(int rc, const std::string &text)
{
    fleet_kind *k = submitted_.front();
    submitted_.pop_front();
    k->done = true;
    bool interrupted = opts_.check.interrupted && *opts_.check.interrupted;
    checked_ += rc == 1 ? 1 : 0;
    if (rc != 1)
        k->result = unchecked(0, "", PREFLIGHT_ERROR,
                              interrupted ? "not checked: interrupted" : "not checked: its worker ended");
    else if (preflight_from_json(text, &k->result) < 0)
        k->result = unchecked(0, "", PREFLIGHT_ERROR, "not checked: the worker's answer could not be read");
    k->result.name.clear();
    k->result.line = 0;
    k->pieces = preflight_json_split(k->result);
    k->code_column = fleet_code_column(k->result);
    k->reason_column = fleet_reason_column(k->result);
}

// Answers that have come (wait: at least the next one, writing out what is done first).
void fleet_run::take_answers(bool wait)
{
    std::string text;
    if (wait && !submitted_.empty()) {
        fflush(out_); // the lines answered so far are seen while the workers go on
        int rc = pool_.next(&text, true);
        settle(rc == 0 ? -1 : rc, text); // 0: the pool has nothing left for it
    }
    int rc;
    while (!submitted_.empty() && (rc = pool_.next(&text, false)) != 0)
        settle(rc, text);
}

void fleet_run::idle()
{
    take_answers(false);
    flush_ready();
    fflush(out_);
}

void fleet_run::flush_ready()
{
    while (!window_.empty() && (!window_.front().kind || window_.front().kind->done)) {
        write_line(window_.front());
        window_.pop_front();
    }
}

void fleet_run::write_line(const waiting_line &w)
{
    ++outcome_->lines;
    preflight_result malformed;
    const preflight_result *r = &malformed;
    if (w.kind) {
        ++w.kind->lines;
        r = &w.kind->result;
    } else {
        malformed = unchecked(w.line, w.name, PREFLIGHT_MALFORMED, w.error);
        ++outcome_->counts.verdicts[PREFLIGHT_MALFORMED];
    }
    if (opts_.keep_results) {
        outcome_->results.push_back(*r);
        outcome_->results.back().name = w.name;
        outcome_->results.back().line = w.line;
    }
    if (!opts_.json) {
        const std::string code = w.kind ? w.kind->code_column : fleet_code_column(malformed);
        const std::string &reason = w.kind ? w.kind->reason_column : malformed.reason;
        fprintf(out_, "%-*s  %-9s  %5s  %s\n", width_, w.name.c_str(), r->verdict.c_str(), code.c_str(),
                reason.c_str());
        return;
    }
    if (!w.kind) {
        fprintf(out_, "%s\n", preflight_to_json(malformed).c_str());
        return;
    }
    char number[16];
    auto end = std::to_chars(number, number + sizeof number, w.line).ptr;
    text_.assign(w.kind->pieces.head);
    text_.append(number, end);
    text_ += w.kind->pieces.middle;
    text_ += preflight_json_string(w.name);
    text_ += w.kind->pieces.tail;
    text_ += '\n';
    fwrite(text_.data(), 1, text_.size(), out_);
}

void fleet_run::finish()
{
    while (!window_.empty()) {
        flush_ready();
        if (!window_.empty()) take_answers(true);
    }
    pool_.stop();
    outcome_->seconds = devsim_now_s() - started_;
    outcome_->jobs = std::max(1, pool_.started());
    outcome_->distinct = checked_;
    outcome_->interrupted = opts_.check.interrupted && *opts_.check.interrupted;
    for (const auto &[key, k] : kinds_) {
        if (k.lines == 0) continue;
        outcome_->counts.verdicts[k.result.verdict] += k.lines;
        if (k.result.verdict == PREFLIGHT_REFUSED) outcome_->counts.codes[k.result.code] += k.lines;
    }
    write_summary();
}

void fleet_run::write_summary()
{
    const fleet_outcome &o = *outcome_;
    fleet_counts c = o.counts;
    if (opts_.json) {
        json codes = json::object();
        for (const auto &[code, n] : c.codes)
            codes[std::to_string(code)] = n;
        json summary = {{"devices", o.lines}, {"distinct", o.distinct}, {"verdicts", c.verdicts},
                        {"refusals", codes},  {"seconds", o.seconds},   {"jobs", o.jobs}};
        fprintf(out_, "%s\n", json{{"summary", summary}}.dump().c_str());
        return;
    }
    fprintf(out_, "\n%d lines:", o.lines);
    const char *sep = " ";
    for (const char *v : FLEET_VERDICT_ORDER) {
        if (!c.verdicts.count(v)) continue;
        fprintf(out_, "%s%d %s", sep, c.verdicts[v], v);
        sep = ", ";
    }
    fprintf(out_, "\n");
    for (const auto &[code, n] : fleet_refusals_by_count(c))
        fprintf(out_, "  refused %d %s: %d\n", code, fleet_refusal_message(code).c_str(), n);
    fprintf(out_, "distinct devices checked: %d\n", o.distinct);
    fprintf(out_, "checked in %.2f s with %d job%s\n", o.seconds, o.jobs, o.jobs == 1 ? "" : "s");
}

// ---- the file

static bool blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

inline constexpr size_t READ_CHUNK = 1 << 16;
inline constexpr int INPUT_WAIT_MS = 100; // a pipe's writer is slow: look for answers this often

// Every line of a file, read in large pieces. A pipe or FIFO may make the reader wait for its writer:
// meanwhile idle() is called, so the answers that come are written as they come.
class line_reader {
public:
    explicit line_reader(int fd) : fd_(fd)
    {
        struct stat st {};
        regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    bool regular() const { return regular_; }
    // The next line without its line end; false at the end, or on a read error (error() tells).
    template <typename F> bool next(std::string_view *line, const volatile sig_atomic_t *interrupted, F idle)
    {
        for (;;) {
            size_t end = buf_.find('\n', at_);
            if (end != std::string::npos || (eof_ && at_ < buf_.size())) {
                if (end == std::string::npos) end = buf_.size();
                *line = std::string_view(buf_).substr(at_, end - at_);
                at_ = end + 1;
                return true;
            }
            // A file is read to its end all the same, so each of its lines gets its answer; a pipe
            // may never end.
            if (eof_ || error_ || (!regular_ && interrupted && *interrupted)) return false;
            buf_.erase(0, at_);
            at_ = 0;
            if (!regular_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, INPUT_WAIT_MS) <= 0) { // nothing yet, or a signal (looked at above)
                    idle();
                    continue;
                }
            }
            size_t had = buf_.size();
            buf_.resize(had + READ_CHUNK);
            ssize_t n = read(fd_, buf_.data() + had, READ_CHUNK);
            buf_.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
            if (n == 0) eof_ = true;
            if (n < 0 && errno != EINTR) error_ = true;
        }
    }
    bool error() const { return error_; }
    void rewind()
    {
        lseek(fd_, 0, SEEK_SET);
        buf_.clear();
        at_ = 0;
        eof_ = error_ = false;
    }

private:
    int fd_;
    bool regular_ = false, eof_ = false, error_ = false;
    std::string buf_;
    size_t at_ = 0;
};

// Hands each line that is not blank to take, with its number; idle as in line_reader.
template <typename F, typename I>
static void each_line(line_reader *in, fleet_json *reader, fleet_line *l,
                      const volatile sig_atomic_t *interrupted, F take, I idle)
{
    std::string_view text;
    int line = 0;
    while (in->next(&text, interrupted, idle)) {
        ++line;
        if (blank(text)) continue;
        reader->parse(text, line, l);
        take(*l);
    }
}

// The table's name column fits the longest name (up to NAME_WIDTH_MAX), so a file that can be read
// twice is read once for the names first; a pipe gets the widest column.
static int name_width(line_reader *in, fleet_json *reader, fleet_line *l)
{
    if (!in->regular()) return NAME_WIDTH_MAX;
    int width = 4;
    each_line(
        in, reader, l, nullptr,
        [&width](const fleet_line &line) {
            width = std::max(width, std::min(NAME_WIDTH_MAX, static_cast<int>(line.name.size())));
        },
        [] {});
    in->rewind();
    return width;
}

int fleet_check_file(const char *path, const std::vector<uint8_t> &image, const device_desc &base,
                     const fleet_options &opts, FILE *out, fleet_outcome *outcome, std::string *why)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        *why = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    line_reader in(fd.get());
    fleet_json reader;
    fleet_line l;
    int width = opts.json ? 0 : name_width(&in, &reader, &l);
    fleet_run run(image, base, opts, out, width, outcome);
    each_line(
        &in, &reader, &l, opts.check.interrupted, [&run](const fleet_line &line) { run.take_line(line); },
        [&run] { run.idle(); });
    run.finish();
    if (in.error()) {
        *why = std::string(path) + ": read error";
        return -1;
    }
    return 0;
}

// The run summary: flash changes against the copy taken before the run, the new lines of the
// reboot and device logs, and its printed form.
#include "tools/devsim/sandbox/sandbox.h"

#include <cstring>

static void read_mtd(int root_fd, int id, std::string *out)
{
    char inside[32];
    snprintf(inside, sizeof inside, "/dev/mtd%d", id);
    root_read_regular(root_fd, inside, out);
}

void summary_take_before(int root_fd, before_run *b)
{
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i)
        read_mtd(root_fd, i, &b->mtd[i]);
    b->reboot_log = root_size(root_fd, DEVSIM_REBOOT_LOG);
    b->devices_log = root_size(root_fd, DEVSIM_DEVICES_LOG);
    if (b->reboot_log < 0) b->reboot_log = 0;
    if (b->devices_log < 0) b->devices_log = 0;
}

static std::vector<std::string> lines_after(int root_fd, const char *inside, long long offset)
{
    std::string text;
    if (!root_read_regular(root_fd, inside, &text) || static_cast<long long>(text.size()) <= offset) return {};
    return fs_lines(text, static_cast<size_t>(offset));
}

static uint64_t differing_bytes(const char *a, const char *b, size_t len)
{
    const size_t CHUNK = 4096; // most of a partition is unchanged: compare whole chunks first
    uint64_t count = 0;
    for (size_t at = 0; at < len; at += CHUNK) {
        size_t n = len - at < CHUNK ? len - at : CHUNK;
        if (memcmp(a + at, b + at, n) == 0) continue;
        for (size_t k = 0; k < n; ++k)
            count += a[at + k] != b[at + k];
    }
    return count;
}

// The model's record of the cut: "5 mtd2 erase 0x10000".
static devsim_power_cut read_power_cut(int root_fd)
{
    devsim_power_cut cut;
    std::string text;
    if (!root_read_regular(root_fd, DEVSIM_POWER_CUT_LOG, &text)) return cut;
    unsigned long long request = 0, offset = 0;
    int mtd = -1;
    char kind[16] = "";
    if (sscanf(text.c_str(), "%llu mtd%d %15s 0x%llx", &request, &mtd, kind, &offset) != 4) return cut;
    cut.request = request;
    cut.mtd = mtd;
    cut.kind = kind;
    cut.offset = offset;
    return cut;
}

std::string devsim_power_cut_text(const devsim_power_cut &cut)
{
    char text[96];
    snprintf(text, sizeof text, "power cut at request %llu (mtd%d %s 0x%llx)",
             static_cast<unsigned long long>(cut.request), cut.mtd, cut.kind.c_str(),
             static_cast<unsigned long long>(cut.offset));
    return text;
}

void summary_fill(int root_fd, const before_run *b, devsim_run_result *out)
{
    out->power_cut = read_power_cut(root_fd);
    out->reboot_requests = lines_after(root_fd, DEVSIM_REBOOT_LOG, b->reboot_log);
    out->violations = 0;
    for (const std::string &line : lines_after(root_fd, DEVSIM_DEVICES_LOG, b->devices_log)) {
        if (line.find(" violation ") != std::string::npos) ++out->violations;
    }
    out->mtd_changes.clear();
    for (int i = 0; i < DEVSIM_MTD_COUNT; ++i) {
        std::string now;
        read_mtd(root_fd, i, &now);
        const std::string &was = b->mtd[i];
        size_t common = now.size() < was.size() ? now.size() : was.size();
        uint64_t bytes = now.size() > was.size() ? now.size() - was.size() : was.size() - now.size();
        bytes += differing_bytes(now.data(), was.data(), common);
        if (bytes > 0) out->mtd_changes.push_back({i, bytes});
    }
}

void devsim_print_summary(FILE *out, const devsim_run_result *r)
{
    if (r->power_cut.request > 0)
        fprintf(out, "%s\n", devsim_power_cut_text(r->power_cut).c_str());
    else if (r->rebooted)
        fprintf(out, "result: rebooted\n");
    else if (r->timed_out)
        fprintf(out, "result: timed out\n");
    else if (r->interrupted)
        fprintf(out, "result: interrupted\n");
    else
        fprintf(out, "result: exit status %d\n", r->status);
    fprintf(out, "reboot requests: %zu\n", r->reboot_requests.size());
    for (const std::string &line : r->reboot_requests)
        fprintf(out, "  %s\n", line.c_str());
    fprintf(out, "ipc notices: %d\n", r->ipc_notices);
    fprintf(out, "mtd changed:");
    if (r->mtd_changes.empty()) fprintf(out, " none");
    for (const devsim_mtd_change &c : r->mtd_changes)
        fprintf(out, " mtd%d %llu bytes;", c.id, static_cast<unsigned long long>(c.bytes));
    fprintf(out, "\nviolations: %d\n", r->violations);
}

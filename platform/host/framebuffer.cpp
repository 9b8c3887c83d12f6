// The framebuffer: a 480x272 RGB565 screen on the file behind the descriptor. Each refresh is counted,
// and with keep_frames = 1 in the device's section its picture is kept under /var/log/devsim/frames.
#include "platform/host/model.h"
#include "platform/host/sandbox_paths.h"
#include "platform/platform.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace host_model;

namespace {

inline constexpr uint32_t FB_XRES = 480, FB_YRES = 272, FB_BPP = 16;
inline constexpr uint32_t FB_LINE_LENGTH = FB_XRES * FB_BPP / 8; // 960
inline constexpr size_t COPY_CHUNK = 4096;

// Atomic, so refreshes running at the same time still get distinct numbers.
std::atomic<unsigned> refresh_count{0};

// Copies the whole framebuffer file to frames/NNNNNN.raw; best effort, like the record itself.
void keep_frame(int fd, const device &dev, unsigned number)
{
    char dir[PATH_MAX], path[PATH_MAX], name[32];
    // Zero padding keeps the names in refresh order: refresh 7 gives /000007.raw.
    snprintf(name, sizeof name, "/%06u.raw", number);
    if (!root_path(dir, sizeof dir, root(), DEVSIM_FRAMES_DIR)) return;
    // Creates only the last folder of the path; from the second kept frame on, EEXIST is the
    // normal answer.
    if (::mkdir(dir, 0755) < 0 && errno != EEXIST) return;
    // A cut-off path would name a different file, so it is refused.
    if (snprintf(path, sizeof path, "%s%s", dir, name) >= static_cast<int>(sizeof path)) return;
    unique_fd out(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) return;
    char buf[COPY_CHUNK];
    // pread leaves the caller's file offset alone. A full 480x272 screen is 261120 bytes: 63 whole
    // chunks and one of 3072. If the file shrank meanwhile, the zero read ends the loop.
    for (off_t at = 0; at < dev.size;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0 || ::write(out.get(), buf, static_cast<size_t>(n)) != n) return;
        at += n;
    }
}

} // namespace

void host_model::frames_forget(void)
{
    // The next refresh is number 1 again, so its kept frame overwrites an earlier 000001.raw.
    refresh_count = 0;
}

int platform_fb_get_fix(int fd, fb_fix_screeninfo *fix)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    memset(fix, 0, sizeof *fix);
    text_copy(fix->id, sizeof fix->id, "devsim-fb");
    // Taken from the file itself, not from the resolution.
    fix->smem_len = static_cast<uint32_t>(dev.size);
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    fix->line_length = FB_LINE_LENGTH;
    device_log("%s getfix", dev.name);
    return 0;
}

int platform_fb_get_var(int fd, fb_var_screeninfo *var)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = FB_XRES;
    var->yres = var->yres_virtual = FB_YRES;
    var->bits_per_pixel = FB_BPP;
    // Each triple is offset, length, msb_right: pure red is 0xF800.
    var->red = {11, 5, 0}; // RGB565
    var->green = {5, 6, 0};
    var->blue = {0, 5, 0};
    device_log("%s getvar", dev.name);
    return 0;
}

int platform_fb_refresh(int fd)
{
    device dev;
    if (device_identify(fd, &dev) < 0) return -1;
    // Taken once, after identification, so failed requests use no number and the frame's name
    // matches the log line.
    unsigned number = ++refresh_count;
    if (settings_number(dev.name, "keep_frames", 0) == 1) keep_frame(fd, dev, number);
    device_log("%s refresh %u", dev.name, number);
    return 0;
}

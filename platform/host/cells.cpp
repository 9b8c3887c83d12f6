// The flash cells: erasing sets them to 0xFF, programming can only clear bits (NOR), and the cells that
// a write needed a 0 -> 1 bit in are counted.
#include "platform/host/model.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace host_model {

namespace {

inline constexpr size_t CELL_CHUNK = 65536; // flash bytes an erase or a write moves per call

// CELL_CHUNK bytes of 0xFF, the erased state of NOR flash.
const uint8_t *erased_cells(void)
{
    static const std::unique_ptr<uint8_t[]> ones = [] {
        std::unique_ptr<uint8_t[]> p(new uint8_t[CELL_CHUNK]);
        memset(p.get(), 0xFF, CELL_CHUNK);
        return p;
    }();
    return ones.get();
}

// A flash file mapped shared, kept for the process: an erase or a write then changes the cells in the
// page cache in place, where reading them through the descriptor and writing them back copied each
// byte twice more. What it changes is in the file for every reader at once and outlives the process,
// as a pwrite's bytes do. The mapping holds the file's inode, so no other file can take its number
// while the entry lives; a file whose size changed is mapped again.
struct cell_mapping {
    dev_t dev;
    ino_t ino;
    off_t size;
    uint8_t *base;
};
struct cell_mappings {
    std::mutex lock;
    cell_mapping entries[KNOWN_DEVICES];
    size_t count = 0, next = 0;
} mappings;

// The cells of dev mapped, or nullptr when they cannot be (a descriptor not open for reading and
// writing, an empty file): the request then goes through the descriptor.
uint8_t *cells_mapped(int fd, const device &dev)
{
    if (dev.size <= 0) return nullptr;
    std::lock_guard hold(mappings.lock);
    cell_mapping *slot = nullptr;
    for (size_t i = 0; i < mappings.count && !slot; i++)
        if (mappings.entries[i].dev == dev.file_dev && mappings.entries[i].ino == dev.ino)
            slot = &mappings.entries[i];
    if (slot && slot->size == dev.size) return slot->base;
    void *base = ::mmap(nullptr, static_cast<size_t>(dev.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return nullptr;
    bool taken = slot != nullptr;
    if (!slot) slot = kept_slot(mappings.entries, &mappings.count, &mappings.next, &taken);
    if (taken) ::munmap(slot->base, static_cast<size_t>(slot->size)); // the file's old size, or another file
    *slot = cell_mapping{dev.file_dev, dev.ino, dev.size, static_cast<uint8_t *>(base)};
    return slot->base;
}

// Sixteen cells in a vector register; gcc and clang map it to SSE2 or NEON.
typedef uint8_t cell_block __attribute__((vector_size(16)));
typedef uint64_t cell_halves __attribute__((vector_size(16)));

// Counts the bytes of data that need a 0 -> 1 bit in cells, byte by byte: only for the rare block
// that holds one. at is the offset of cells[0] in the device.
void nor_count(const uint8_t *cells, const uint8_t *data, size_t len, uint64_t at, nor_result *out)
{
    for (size_t i = 0; i < len; i++)
        if ((data[i] & ~cells[i]) != 0 && out->violations++ == 0) out->first_violation = at + i;
}

// cells &= data, sixteen bytes a step, counting the bytes that needed a 0 -> 1 bit on the way.
void nor_and(uint8_t *cells, const uint8_t *data, size_t len, uint64_t at, nor_result *out)
{
    size_t i = 0;
    for (; i + sizeof(cell_block) <= len; i += sizeof(cell_block)) {
        cell_block old, want;
        memcpy(&old, cells + i, sizeof old);
        memcpy(&want, data + i, sizeof want);
        const cell_halves needed = reinterpret_cast<cell_halves>(want & ~old);
        if ((needed[0] | needed[1]) != 0) nor_count(cells + i, data + i, sizeof old, at + i, out);
        old &= want;
        memcpy(cells + i, &old, sizeof old);
    }
    nor_count(cells + i, data + i, len - i, at + i, out);
    for (; i < len; i++)
        cells[i] &= data[i];
}

} // namespace

void mappings_forget(void)
{
    std::lock_guard hold(mappings.lock);
    for (size_t i = 0; i < mappings.count; i++)
        ::munmap(mappings.entries[i].base, static_cast<size_t>(mappings.entries[i].size));
    mappings.count = mappings.next = 0;
}

int fill_erased(int fd, const device &dev, off_t offset, uint32_t len)
{
    if (uint8_t *cells = cells_mapped(fd, dev)) {
        memset(cells + offset, 0xFF, len);
        return 0;
    }
    for (uint32_t done = 0; done < len;) {
        size_t piece = len - done < CELL_CHUNK ? len - done : CELL_CHUNK;
        ssize_t n = ::pwrite(fd, erased_cells(), piece, offset + done);
        if (n < 0) return -1;
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

int nor_program(int fd, const device &dev, off_t offset, const uint8_t *data, size_t len, nor_result *out)
{
    if (uint8_t *cells = cells_mapped(fd, dev)) {
        nor_and(cells + offset, data, len, static_cast<uint64_t>(offset), out);
        return 0;
    }
    std::unique_ptr<uint8_t[]> cells(new uint8_t[CELL_CHUNK]);
    for (size_t done = 0; done < len;) {
        size_t piece = len - done < CELL_CHUNK ? len - done : CELL_CHUNK;
        off_t at = offset + static_cast<off_t>(done);
        ssize_t got = ::pread(fd, cells.get(), piece, at);
        if (got < 0) return -1;
        memset(cells.get() + got, 0xFF,
               piece - static_cast<size_t>(got)); // past the file end reads as erased
        nor_and(cells.get(), data + done, piece, static_cast<uint64_t>(at), out);
        if (::pwrite(fd, cells.get(), piece, at) != static_cast<ssize_t>(piece)) return -1;
        done += piece;
    }
    return 0;
}

} // namespace host_model

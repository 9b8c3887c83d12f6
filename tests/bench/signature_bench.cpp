// The signature check of a 32 MiB package beside one SHA-512 pass over the same bytes: an Ed25519 check
// hashes the message once, so the check should cost that pass and a constant. vs_sha512 is the ratio of
// the two, timed in turns within each iteration so that a busy machine slows both alike.
#include "upgrader/driver.h"
#include "upgrader/signature.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

namespace {

constexpr size_t DATA_LEN = 32u << 20;

struct signed_package {
    std::vector<uint8_t> image;
    uint8_t pubkey[SIGNATURE_PUBKEY_LEN];
    uint64_t extent;
};

// A header and 32 MiB covered by its ROM region, no partitions, signed with a key of a fixed seed.
const signed_package &package()
{
    static const signed_package p = [] {
        signed_package s{};
        const uint64_t extent = ROM_HEADER_COPY_LEN + DATA_LEN;
        s.image.resize(extent + SIGNATURE_TRAILER_LEN);
        for (size_t i = 0; i < extent; ++i)
            s.image[i] = static_cast<uint8_t>(i * 131 + 7);
        const uint32_t words[][2] = {{0, ROM_MAGIC}, {4, ROM_HEADER_STD_SIZE}, {20, 0}, {36, DATA_LEN}};
        for (const auto &w : words)
            memcpy(s.image.data() + w[0], &w[1], sizeof w[1]);
        uint8_t seed[SIGNATURE_SEED_LEN], secret[SIGNATURE_SECRET_LEN];
        memset(seed, 0x5A, sizeof seed);
        if (sodium_init() < 0) return s;
        crypto_sign_seed_keypair(s.pubkey, secret, seed);
        if (signature_sign(s.image.data(), extent, 0, secret) == 0) s.extent = extent;
        return s;
    }();
    return p;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SignatureCheck32MiB(benchmark::State &state)
{
    const signed_package &p = package();
    if (p.extent == 0) {
        state.SkipWithError("could not sign the package");
        return;
    }
    const rom_image img{p.image.data(), p.image.size()};
    double check_s = 0, sha_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        signature_info info;
        signature_status status = signature_check(&img, p.pubkey, &info);
        check_s += seconds_since(start);
        benchmark::DoNotOptimize(status);
        if (status != SIGNATURE_GOOD) {
            state.SkipWithError("the signature does not hold");
            return;
        }
        start = std::chrono::steady_clock::now();
        uint8_t digest[crypto_hash_sha512_BYTES];
        crypto_hash_sha512(digest, p.image.data(), p.extent);
        sha_s += seconds_since(start);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.extent));
    state.counters["check_ms"] = 1000 * check_s / static_cast<double>(state.iterations());
    state.counters["sha512_ms"] = 1000 * sha_s / static_cast<double>(state.iterations());
    state.counters["vs_sha512"] = check_s / sha_s;
}

// A file removed when the program ends.
struct temp_path {
    std::string name;
    ~temp_path()
    {
        if (!name.empty()) unlink(name.c_str());
    }
};

// The package written to a file of its own, for the loads that read it.
const std::string &package_path()
{
    static const temp_path path{[] {
        const char *tmp = getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/signature-bench.XXXXXX";
        int fd = mkstemp(name.data());
        if (fd < 0) return std::string();
        const std::vector<uint8_t> &image = package().image;
        const bool whole = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
        close(fd);
        if (!whole) unlink(name.c_str());
        return whole ? name : std::string();
    }()};
    return path.name;
}

// The keyed device's load: the private copy of the file, then the signature check on that copy,
// beside a plain read of the same file into a buffer and one SHA-512 pass over it. vs_read_sha512 is
// the ratio, timed in turns.
void BM_KeyedLoad32MiB(benchmark::State &state)
{
    const signed_package &p = package();
    const std::string &path = package_path();
    if (p.extent == 0 || path.empty()) {
        state.SkipWithError("could not sign or write the package");
        return;
    }
    std::vector<uint8_t> buffer(p.image.size());
    double load_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        package_file copy;
        if (package_copy_file(path.c_str(), &copy) < 0) {
            state.SkipWithError("the copy failed");
            return;
        }
        const rom_image img{copy.data, copy.len};
        signature_info info;
        const signature_status status = signature_check(&img, p.pubkey, &info);
        package_file_close(&copy);
        load_s += seconds_since(start);
        if (status != SIGNATURE_GOOD) {
            state.SkipWithError("the signature does not hold");
            return;
        }
        start = std::chrono::steady_clock::now();
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t got = 0;
        ssize_t n = 0;
        while (fd >= 0 && got < buffer.size() && (n = read(fd, buffer.data() + got, buffer.size() - got)) > 0)
            got += static_cast<size_t>(n);
        if (fd >= 0) close(fd);
        uint8_t digest[crypto_hash_sha512_BYTES];
        crypto_hash_sha512(digest, buffer.data(), got);
        plain_s += seconds_since(start);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(p.image.size()));
    state.counters["keyed_load_ms"] = 1000 * load_s / static_cast<double>(state.iterations());
    state.counters["read_sha512_ms"] = 1000 * plain_s / static_cast<double>(state.iterations());
    state.counters["vs_read_sha512"] = load_s / plain_s;
}

} // namespace

BENCHMARK(BM_SignatureCheck32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedLoad32MiB)->Unit(benchmark::kMillisecond);

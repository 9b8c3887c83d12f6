#include "signing.h"

#include "platform/readall.h"
#include "platform/scoped.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t SEED_HEX_LEN = 2 * SIGNATURE_SEED_LEN;
// The label, a blank, the hex seed and a line end.
constexpr size_t KEY_LINE_LEN = sizeof ROMPACK_KEY_LABEL - 1 + 1 + SEED_HEX_LEN + 1;

// The secret key and its text form, wiped whichever way the function leaves.
struct wiped_secret {
    uint8_t seed[SIGNATURE_SEED_LEN];
    uint8_t secret_key[SIGNATURE_SECRET_LEN];
    char line[KEY_LINE_LEN + 1];
    ~wiped_secret() { sodium_memzero(this, sizeof *this); }
};

int complain(char *err, size_t err_len, const char *what, const char *path, int error)
{
    snprintf(err, err_len, "%s: %s%s%s", path, what, error ? ": " : "", error ? strerror(error) : "");
    return -1;
}

// Writes all of len bytes; a short write is retried from where it stopped.
int write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int rompack_keygen(const char *path, uint8_t pubkey[SIGNATURE_PUBKEY_LEN], char *err, size_t err_len)
{
    if (sodium_init() < 0) return complain(err, err_len, "libsodium did not start", path, 0);
    wiped_secret s;
    crypto_sign_keypair(pubkey, s.secret_key);
    crypto_sign_ed25519_sk_to_seed(s.seed, s.secret_key);
    char hex[SEED_HEX_LEN + 1];
    sodium_bin2hex(hex, sizeof hex, s.seed, sizeof s.seed);
    snprintf(s.line, sizeof s.line, "%s %s\n", ROMPACK_KEY_LABEL, hex);
    sodium_memzero(hex, sizeof hex);

    // O_EXCL: a key file that exists already is someone's key; it is never overwritten.
    unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return complain(err, err_len, "cannot create", path, errno);
    // The umask only takes bits away; fchmod makes the mode exactly 0600 all the same.
    if (::fchmod(fd.get(), 0600) < 0 || write_all(fd.get(), s.line, strlen(s.line)) < 0 ||
        ::fsync(fd.get()) < 0) {
        const int saved = errno;
        ::unlink(path);
        return complain(err, err_len, "cannot write", path, saved);
    }
    if (::close(fd.release()) < 0) {
        const int saved = errno;
        ::unlink(path);
        return complain(err, err_len, "cannot write", path, saved);
    }
    return 0;
}

int rompack_read_key(const char *path, uint8_t secret_key[SIGNATURE_SECRET_LEN], char *err, size_t err_len)
{
    if (sodium_init() < 0) return complain(err, err_len, "libsodium did not start", path, 0);
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return complain(err, err_len, "cannot open", path, errno);
    wiped_secret s;
    size_t got = 0;
    // One byte more than a key line, so a longer file is seen as one.
    if (!read_all(fd.get(), s.line, sizeof s.line - 1, &got))
        return complain(err, err_len, "cannot read", path, errno);
    s.line[got] = '\0';
    const size_t label_len = sizeof ROMPACK_KEY_LABEL - 1;
    const bool labelled = got >= label_len + 1 + SEED_HEX_LEN &&
                          memcmp(s.line, ROMPACK_KEY_LABEL, label_len) == 0 && s.line[label_len] == ' ';
    const char *hex = s.line + label_len + 1;
    const size_t tail = labelled ? got - (label_len + 1 + SEED_HEX_LEN) : 0;
    size_t decoded = 0;
    if (!labelled || (tail > 1 || (tail == 1 && hex[SEED_HEX_LEN] != '\n')) ||
        sodium_hex2bin(s.seed, sizeof s.seed, hex, SEED_HEX_LEN, nullptr, &decoded, nullptr) != 0 ||
        decoded != sizeof s.seed)
        return complain(err, err_len, "not a package signing key file (rompack keygen makes one)", path, 0);
    uint8_t pubkey[SIGNATURE_PUBKEY_LEN];
    crypto_sign_seed_keypair(pubkey, secret_key, s.seed);
    return 0;
}

int rompack_sign(std::vector<uint8_t> *image, const uint8_t secret_key[SIGNATURE_SECRET_LEN],
                 uint64_t security_counter, size_t *dropped, char *err, size_t err_len)
{
    const rom_image img{image->data(), image->size()};
    uint64_t extent = 0;
    if (package_extent(&img, &extent) < 0) {
        snprintf(err, err_len, "not a package whose records lie inside the file; nothing signed");
        return -1;
    }
    *dropped = image->size() - static_cast<size_t>(extent);
    image->resize(static_cast<size_t>(extent) + SIGNATURE_TRAILER_LEN);
    if (signature_sign(image->data(), extent, security_counter, secret_key) < 0) {
        snprintf(err, err_len, "libsodium could not sign");
        return -1;
    }
    return 0;
}

int rompack_default_security_counter(const std::vector<uint8_t> &image, uint64_t *out)
{
    const rom_image img{image.data(), image.size()};
    RomHeader header;
    if (rom_header_load(&img, &header) < 0) return -1;
    *out = header.rom_version;
    return 0;
}

int rompack_parse_security_counter(const char *text, uint64_t *out)
{
    // Decimal, or hex after 0x; never octal, so a leading zero changes nothing.
    const bool hex = text && (strncmp(text, "0x", 2) == 0 || strncmp(text, "0X", 2) == 0);
    const char *digits = hex ? text + 2 : text;
    // strtoull would take a sign or leading blanks; a counter is digits only.
    const int first = digits ? static_cast<unsigned char>(*digits) : 0;
    if (!(hex ? isxdigit(first) : isdigit(first))) return -1;
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0') return -1;
    *out = value;
    return 0;
}

int rompack_parse_pubkey(const char *text, uint8_t out[SIGNATURE_PUBKEY_LEN])
{
    size_t decoded = 0;
    const char *end = nullptr;
    if (strlen(text) != 2 * SIGNATURE_PUBKEY_LEN) return -1;
    if (sodium_hex2bin(out, SIGNATURE_PUBKEY_LEN, text, strlen(text), nullptr, &decoded, &end) != 0)
        return -1;
    return decoded == SIGNATURE_PUBKEY_LEN && *end == '\0' ? 0 : -1;
}

void rompack_pubkey_text(const uint8_t pubkey[SIGNATURE_PUBKEY_LEN], char *out, size_t out_len)
{
    if (out_len < 2 * SIGNATURE_PUBKEY_LEN + 1) {
        if (out_len) out[0] = '\0';
        return;
    }
    sodium_bin2hex(out, out_len, pubkey, SIGNATURE_PUBKEY_LEN);
}

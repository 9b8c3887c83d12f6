// rompack: builds ROM packages, shows what one holds, and verifies its check words and bounds.
#include "rompack.h"
#include "signing.h"

#include "platform/scoped.h"
#include "tools/common/tool_cli.h"
#include "upgrader/result.h"
#include "upgrader_settings.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <getopt.h>
#include <sodium.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Bad usage (an unknown option, a missing value or word) ends every command with 2; a value that is
// refused, or work that fails, with 1.
constexpr int BAD_USAGE = 2;

// Printed on standard output with status 0 for --help, and on standard error with BAD_USAGE when
// no known command is given.
constexpr char USAGE[] =
    "usage: rompack COMMAND ...\n"
    "  rompack build -o PKG [options] [--partition LIST]...   build a package\n"
    "  rompack info PKG [--pubkey HEX]                        show what a package holds\n"
    "  rompack verify PKG [--pubkey HEX]                      check its check words, bounds and signature\n"
    "  rompack keygen -o SECRET_KEY_FILE                      make an Ed25519 key pair\n"
    "  rompack sign PKG --key SECRET_KEY_FILE [--security-counter N] [-o OUT]   sign a package\n"
    "rompack COMMAND --help tells more.\n"
    "Exit status: 0 done, 1 a refused value, a bad package or a failed step, 2 bad usage.\n";

// The defaults in this text are only words. The values in use are those a fresh rompack_recipe
// starts with in cmd_build, so a change there has to be repeated here.
constexpr char BUILD_USAGE[] =
    "usage: rompack build -o PKG [options] [--partition LIST]...\n"
    "options (numbers in decimal or 0x hex; versions as a.b.c.d or a number):\n"
    "  -o, --output PKG  the package file written\n"
    "  --header-size N   rom_header_size (128; scrambled from 128 on)\n"
    "  --rom-type N  --process-type N  --device-id N  --oem-id N (79)\n"
    "  --rom-version V  --match-list B,B,... (up to 16 bytes)  --mid-version N  --sw-protect N\n"
    "  --key N           rotation key byte of the scrambled region\n"
    "faults (stored as given; the check words over them still hold):\n"
    "  --magic N  --second-magic N  --partition-num N  --rom-size N\n"
    "  --break-header-checksum  --break-rom-checksum\n"
    "partition LIST, comma-separated, file= last (it takes the rest of the text):\n"
    "  id=N type=N version=V process-type=N data-type=N header-size=N (32)\n"
    "  magic=N size=N offset=N break=header break=data file=PATH\n"
    "Exit status: 0 written, 1 a refused value, an unreadable partition file or a failed build or\n"
    "write, 2 bad usage.\n";

// info and verify take the same words.
#define ROMPACK_PUBKEY_USAGE                                                                                 \
    "  --pubkey HEX      the key the signature is checked with (default: the key this build was\n"           \
    "                    configured with, if any)\n"

// The shared --pubkey text is joined in by string literal concatenation, which is why it is a
// macro and not a constexpr array.
constexpr char INFO_USAGE[] =
    "usage: rompack info PKG [--pubkey HEX]\n"
    "  decodes the header and the partition records, and tells whether each check word and the\n"
    "  signature hold\n" ROMPACK_PUBKEY_USAGE
    "Exit status: 0 shown (broken check words included), 1 the package cannot be read or its walk\n"
    "stopped early, 2 bad usage.\n";

// Unlike info, which can exit with 0 after showing broken check words, verify turns them into
// status 1.
constexpr char VERIFY_USAGE[] =
    "usage: rompack verify PKG [--pubkey HEX]\n"
    "  checks all four check words and every bound without a device, then the signature: unsigned\n"
    "  is fine without a key, a key makes a good signature by it required\n" ROMPACK_PUBKEY_USAGE
    "Exit status: 0 good, 1 the package is bad, cannot be read or its signature does not hold,\n"
    "2 bad usage.\n";

// The public key is the sole text on standard output; the reminder about the secret file goes to
// standard error.
constexpr char KEYGEN_USAGE[] =
    "usage: rompack keygen -o SECRET_KEY_FILE\n"
    "  makes an Ed25519 key pair, writes the secret to a new file (mode 0600) and prints the public\n"
    "  key, the value of UPGRADER_PACKAGE_PUBKEY\n"
    "Exit status: 0 made, 1 the key file could not be written, 2 bad usage.\n";

constexpr char SIGN_USAGE[] =
    "usage: rompack sign PKG --key SECRET_KEY_FILE [--security-counter N] [-o OUT]\n"
    "  appends an Ed25519 signature after the package, replacing an older one; in place unless -o\n"
    "  is given\n"
    "  --key FILE        the secret key rompack keygen wrote\n"
    "  -o, --output OUT  write the signed package there instead\n"
    "  --security-counter N  signed with the package (decimal or 0x hex, up to 2^64 - 1); a keyed\n"
    "                    device refuses a package whose counter is below that of the last one it\n"
    "                    burned. Default: the package's ROM version a.b.c.d as the number\n"
    "                    a*2^24 + b*2^16 + c*2^8 + d, so a newer version has a higher counter\n"
    "Exit status: 0 signed, 1 a refused value, an unreadable key or package or a failed write,\n"
    "2 bad usage.\n";

// One line "rompack: ..." on standard error; returns status.
int say(int status, const char *format, va_list args)
{
    fputs("rompack: ", stderr);
    // Uses up args; the caller that started the list also has to end it.
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    return status;
}

// A refused value or a failed step: exit status 1.
__attribute__((format(printf, 1, 2))) int complain(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The status is kept in a variable so that va_end runs before the return.
    const int status = say(1, format, args);
    va_end(args);
    return status;
}

// Bad usage: exit status BAD_USAGE.
__attribute__((format(printf, 1, 2))) int bad_usage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int status = say(BAD_USAGE, format, args);
    va_end(args);
    return status;
}

// Reads a whole file. Returns 0, or 1 after a one-line complaint.
int read_file(const char *path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) return complain("%s: %s", path, strerror(errno));
    out->clear();
    uint8_t buf[65536];
    size_t n;
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart after
    // the loop.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before the bytes are added, so the vector stays within the 32-bit sizes of the
        // package format.
        if (out->size() + n > UINT32_MAX) {
            fclose(f);
            return complain("%s: larger than 4 GiB", path);
        }
        out->insert(out->end(), buf, buf + n);
    }
    const bool failed = ferror(f);
    // Saved because fclose may change errno before the message is made.
    const int saved = errno;
    fclose(f);
    if (failed) return complain("%s: %s", path, strerror(saved));
    return 0;
}

// Writes data to path, truncating an existing file as it opens it. Returns 0, or 1 after a
// complaint. Where the old contents must survive a failed write, replace_file wraps this.
int write_file(const char *path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path, "wb");
    if (!f) return complain("%s: %s", path, strerror(errno));
    const bool written = fwrite(data.data(), 1, data.size(), f) == data.size();
    const int saved = errno;
    // fclose comes first in the condition, so the file is closed either way. When the write had
    // succeeded, errno is that of fclose; otherwise the value saved from fwrite is reported.
    if (fclose(f) != 0 || !written) return complain("%s: %s", path, strerror(written ? errno : saved));
    return 0;
}

// Parses a number of 0 to max into *out. Returns 0, or 1 after a complaint, so callers can pass
// the result straight on as the exit status. The name only labels the message.
int number_arg(const char *name, const char *text, uint32_t max, uint32_t *out)
{
    if (rompack_parse_number(text, max, out) == 0) return 0;
    return complain("%s: '%s' is not a number from 0 to %" PRIu32, name, text, max);
}

// The version counterpart of number_arg, with the same return values.
int version_arg(const char *name, const char *text, uint32_t *out)
{
    if (rompack_parse_version(text, out) == 0) return 0;
    return complain("%s: '%s' is not a version a.b.c.d (0 to 255 each) or a number", name, text);
}

// Parses comma-separated bytes into the 16-byte match list. "1,2,0x10" gives 01 02 10 and thirteen
// zeros. Returns 0, or 1 after a complaint.
int match_list_arg(const char *text, uint8_t list[16])
{
    // Cleared first, so that unnamed bytes are 0 and a repeated --match-list replaces the earlier
    // one instead of adding to it.
    memset(list, 0, 16);
    // strtok_r writes terminators into the text it splits, so it works on a copy and leaves the
    // argument intact.
    char copy[256];
    if (strlen(text) >= sizeof copy) return complain("--match-list: too long");
    memcpy(copy, text, strlen(text) + 1);
    size_t count = 0;
    char *save = nullptr;
    // strtok_r skips empty items, so "1,,2" gives two bytes, not three.
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        uint32_t byte;
        // Tested before the store below, so a 17th item is refused instead of written past the
        // list.
        if (count == 16) return complain("--match-list: more than 16 bytes");
        if (number_arg("--match-list", item, 255, &byte)) return 1;
        list[count++] = static_cast<uint8_t>(byte);
    }
    return 0;
}

// One key=value of a partition recipe.
int partition_key(rompack_partition_recipe *p, const char *key, const char *value)
{
    // Holds a parsed number until it is known to be good.
    uint32_t v = 0;
    struct field {
        const char *key;
        uint32_t *dst;
    };
    // The plain numeric keys, each with the recipe field it fills. A new key of this kind needs
    // just a row here and a word in BUILD_USAGE.
    const field fields[] = {{"id", &p->partition_id},
                            {"type", &p->partition_type},
                            {"process-type", &p->process_type},
                            {"data-type", &p->partition_data_type},
                            {"header-size", &p->header_size}};
    for (const field &f : fields)
        if (strcmp(key, f.key) == 0) return number_arg(key, value, UINT32_MAX, f.dst);
    if (strcmp(key, "version") == 0) return version_arg(key, value, &p->partition_version);
    // The file is read at once, so an unreadable path ends the command while the options are still
    // being parsed.
    if (strcmp(key, "file") == 0) return read_file(value, &p->data);
    if (strcmp(key, "break") == 0) {
        if (strcmp(value, "header") == 0)
            p->break_header_checksum = true;
        else if (strcmp(value, "data") == 0)
            p->break_checksum = true;
        else
            return complain("break: '%s' is neither header nor data", value);
        return 0;
    }
    // These fields are optional, so a given 0 differs from a key that was left out. The order must
    // match fault_keys, as both arrays share one index.
    std::optional<uint32_t> *faults[] = {&p->magic_num, &p->partition_size, &p->partition_offset};
    const char *fault_keys[] = {"magic", "size", "offset"};
    for (size_t i = 0; i < 3; ++i) {
        if (strcmp(key, fault_keys[i]) != 0) continue;
        // Parsed into v first, so a refused value leaves the optional as it was.
        if (number_arg(key, value, UINT32_MAX, &v)) return 1;
        *faults[i] = v;
        return 0;
    }
    return complain("--partition: unknown key '%s'", key);
}

// Splits one --partition text into key=value items and hands each to partition_key.
// "id=1,type=2,file=a,b.bin" gives id 1, type 2 and the path "a,b.bin". Returns 0, or 1 after a
// complaint; items before the refused one have already been stored by then.
int partition_arg(const char *text, rompack_partition_recipe *p)
{
    const char *cursor = text;
    while (*cursor) {
        char key[32];
        const char *eq = strchr(cursor, '=');
        // The search runs to the next '=', even beyond a comma: in "id,type=2" the key is
        // "id,type", which partition_key then refuses. Keys have at most 31 characters, leaving
        // room for the null.
        if (!eq || static_cast<size_t>(eq - cursor) >= sizeof key)
            return complain("--partition: '%s' is not key=value", cursor);
        memcpy(key, cursor, eq - cursor);
        key[eq - cursor] = '\0';
        const char *value = eq + 1;
        // A path may hold commas: file= takes the rest of the text.
        if (strcmp(key, "file") == 0) return partition_key(p, key, value);
        const char *comma = strchr(value, ',');
        char part[64];
        const size_t len = comma ? static_cast<size_t>(comma - value) : strlen(value);
        // Values other than a path have at most 63 characters.
        if (len >= sizeof part) return complain("--partition: value of %s too long", key);
        memcpy(part, value, len);
        part[len] = '\0';
        if (partition_key(p, key, part)) return 1;
        // After the last item the cursor stands on the terminating null, which ends the loop. A
        // trailing comma leads to the same place and is accepted.
        cursor = comma ? comma + 1 : value + len;
    }
    return 0;
}

// Values for options without a letter, starting above every character value so that none equals
// 'o', 'h' or '?'. OPT_HELP and OPT_VERSION have to stay last: cmd_build treats everything from
// OPT_HELP on as a common option, and other commands number their own options from OPT_VERSION +
// 1.
enum build_option {
    OPT_HEADER_SIZE = 256,
    OPT_ROM_TYPE,
    OPT_PROCESS_TYPE,
    OPT_DEVICE_ID,
    OPT_OEM_ID,
    OPT_ROM_VERSION,
    OPT_MATCH_LIST,
    OPT_MID_VERSION,
    OPT_SW_PROTECT,
    OPT_KEY,
    OPT_MAGIC,
    OPT_SECOND_MAGIC,
    OPT_PARTITION_NUM,
    OPT_ROM_SIZE,
    OPT_BREAK_HEADER,
    OPT_BREAK_ROM,
    OPT_PARTITION,
    OPT_HELP,
    OPT_VERSION,
};

// Every command takes --help (-h) and --version besides its own options. Their values, like those of
// the long-only options, are no letters, so that a missing value is reported by the option's own
// spelling (tool_getopt_refused).
constexpr option HELP_OPTION = {"help", no_argument, nullptr, OPT_HELP};
constexpr option VERSION_OPTION = {"version", no_argument, nullptr, OPT_VERSION};

// The answer to an option getopt_long returned that is none of the command's own: --help, --version,
// or one it refused. Returns the exit status.
int common_option(int c, const char *name, const char *usage, char **argv, const char *optstring)
{
    // --help arrives as OPT_HELP and -h as the letter, as the long form has a value of its own.
    if (c == OPT_HELP || c == 'h') {
        fputs(usage, stdout);
        return 0;
    }
    if (c == OPT_VERSION) return tool_say_version(name);
    // Working space that tool_getopt_refused is given for naming the refused option.
    char letter[3];
    return tool_say_unknown_option(name, tool_getopt_refused(argv, optstring, letter), BAD_USAGE);
}

// Stores one build option in the recipe. The value is null for options that take no argument, and
// their cases do not read it. Returns 0, or 1 after a complaint.
int build_option_arg(rompack_recipe *recipe, int option, const char *value)
{
    uint32_t v = 0;
    switch (option) {
    case OPT_HEADER_SIZE:
        return number_arg("--header-size", value, UINT32_MAX, &recipe->rom_header_size);
    case OPT_ROM_TYPE:
        return number_arg("--rom-type", value, UINT32_MAX, &recipe->rom_type);
    case OPT_PROCESS_TYPE:
        return number_arg("--process-type", value, UINT32_MAX, &recipe->process_type);
    case OPT_DEVICE_ID:
        return number_arg("--device-id", value, UINT32_MAX, &recipe->device_id);
    case OPT_OEM_ID:
        return number_arg("--oem-id", value, UINT32_MAX, &recipe->oem_id);
    case OPT_ROM_VERSION:
        return version_arg("--rom-version", value, &recipe->rom_version);
    case OPT_MATCH_LIST:
        return match_list_arg(value, recipe->match_list);
    case OPT_MID_VERSION:
        return number_arg("--mid-version", value, UINT32_MAX, &recipe->mid_version);
    case OPT_SW_PROTECT:
        return number_arg("--sw-protect", value, UINT32_MAX, &recipe->sw_protect);
    case OPT_KEY:
        // number_arg fills 32 bits while the key is one byte, so the number goes through v; the
        // limit of 255 makes the cast below lossless.
        if (number_arg("--key", value, 255, &v)) return 1;
        recipe->key = static_cast<uint8_t>(v);
        return 0;
    case OPT_BREAK_HEADER:
        recipe->break_header_checksum = true;
        return 0;
    case OPT_BREAK_ROM:
        recipe->break_rom_checksum = true;
        return 0;
    case OPT_PARTITION:
        // Each --partition appends its own entry, so partitions keep their command-line order. A
        // refused text leaves a half-filled entry behind, but cmd_build then returns without
        // building.
        recipe->partitions.emplace_back();
        return partition_arg(value, &recipe->partitions.back());
    // The options that override a stored header field are handled by the table below.
    default:
        break;
    }
    // Options whose recipe field is optional: storing a value, even 0, marks the field as given.
    const struct {
        int option;
        const char *name;
        std::optional<uint32_t> *field;
    } faults[] = {
        {OPT_MAGIC, "--magic", &recipe->magic_num},
        {OPT_SECOND_MAGIC, "--second-magic", &recipe->second_magic},
        {OPT_PARTITION_NUM, "--partition-num", &recipe->partition_num},
        {OPT_ROM_SIZE, "--rom-size", &recipe->rom_size},
    };
    for (const auto &f : faults) {
        if (f.option != option) continue;
        if (number_arg(f.name, value, UINT32_MAX, &v)) return 1;
        *f.field = v;
        return 0;
    }
    // Reached when an entry in cmd_build's option table has neither a case nor a row here.
    return complain("build: unhandled option");
}

// Runs "rompack build": fills a recipe from the options, builds the package in memory and writes
// it out. argv[0] is the command word. Returns the exit status.
int cmd_build(int argc, char **argv)
{
    static const option options[] = {
        {"output", required_argument, nullptr, 'o'},
        {"header-size", required_argument, nullptr, OPT_HEADER_SIZE},
        {"rom-type", required_argument, nullptr, OPT_ROM_TYPE},
        {"process-type", required_argument, nullptr, OPT_PROCESS_TYPE},
        {"device-id", required_argument, nullptr, OPT_DEVICE_ID},
        {"oem-id", required_argument, nullptr, OPT_OEM_ID},
        {"rom-version", required_argument, nullptr, OPT_ROM_VERSION},
        {"match-list", required_argument, nullptr, OPT_MATCH_LIST},
        {"mid-version", required_argument, nullptr, OPT_MID_VERSION},
        {"sw-protect", required_argument, nullptr, OPT_SW_PROTECT},
        {"key", required_argument, nullptr, OPT_KEY},
        {"magic", required_argument, nullptr, OPT_MAGIC},
        {"second-magic", required_argument, nullptr, OPT_SECOND_MAGIC},
        {"partition-num", required_argument, nullptr, OPT_PARTITION_NUM},
        {"rom-size", required_argument, nullptr, OPT_ROM_SIZE},
        {"break-header-checksum", no_argument, nullptr, OPT_BREAK_HEADER},
        {"break-rom-checksum", no_argument, nullptr, OPT_BREAK_ROM},
        {"partition", required_argument, nullptr, OPT_PARTITION},
        HELP_OPTION,
        VERSION_OPTION,
        {nullptr, 0, nullptr, 0},
    };
    static const char optstring[] = "o:h";
    // Options that are not given leave the recipe's initial values in place.
    rompack_recipe recipe;
    const char *output = nullptr;
    // Keeps getopt_long quiet, so that common_option's message is the one printed.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring, options, nullptr)) != -1) {
        if (c == 'o') {
            output = optarg;
        } else if (c == '?' || c == ':' || c == 'h' || c >= OPT_HELP) {
            return common_option(c, "rompack build", BUILD_USAGE, argv, optstring);
        } else if (build_option_arg(&recipe, c, optarg)) {
            // The complaint has already been printed by the parser that refused the value.
            return 1;
        }
    }
    // Build takes no plain words, so a leftover one is bad usage; partition files are named inside
    // --partition.
    if (optind < argc)
        return bad_usage("build: unexpected argument '%s' (rompack build --help)", argv[optind]);
    if (!output) return bad_usage("build: no output file (-o PKG)");

    std::vector<uint8_t> image;
    char err[192];
    // The output is opened after the build has succeeded, so a refused recipe does not truncate an
    // existing package.
    if (rompack_build(recipe, &image, nullptr, err, sizeof err) < 0) return complain("build: %s", err);
    return write_file(output, image);
}

// The text for one check word. When its bytes lie outside the file there is nothing to compare, so
// inside is tested first and rc is ignored.
const char *word_state(int rc, bool inside)
{
    if (!inside) return "past end";
    return rc == 0 ? "good" : "bad";
}

void print_header(const rompack_report &r)
{
    const RomHeader &h = r.header;
    char version[32];
    rom_version_text(h.rom_version, version, sizeof version);
    // Tells whether the values below were descrambled or are printed as they stand in the file.
    const char *form = r.decode_rc == ROM_HEADER_DECODED ? "decoded"
                       : r.decode_rc == ROM_HEADER_CLEAR ? "stored in the clear"
                                                         : "too large to decode, as stored";
    printf("header (%s)\n", form);
    // The fields that are plain numbers, each printed in hex and decimal: 79 shows as 0x0000004f
    // and 79. The version and the match list need forms of their own and follow the table.
    const struct {
        const char *name;
        uint32_t value;
    } rows[] = {
        {"magic_num", h.magic_num},
        {"rom_header_size", h.rom_header_size},
        {"rom_header_checksum", h.rom_header_checksum},
        {"rom_type", h.rom_type},
        {"process_type", h.process_type},
        {"partition_num", h.partition_num},
        {"device_id", h.device_id},
        {"oem_id", h.oem_id},
        {"mid_version", h.mid_version},
        {"sw_protect", h.sw_protect},
        {"second_magic", h.second_magic},
        {"rom_size", h.rom_size},
        {"rom_checksum", h.rom_checksum},
        {"key", h.key},
    };
    for (const auto &row : rows)
        printf("  %-20s 0x%08" PRIx32 "  %" PRIu32 "\n", row.name, row.value, row.value);
    printf("  %-20s 0x%08" PRIx32 "  %s\n", "rom_version", h.rom_version, version);
    printf("  %-20s", "match_list");
    for (uint8_t b : h.match_list)
        printf(" %02x", b);
    printf("\n");
}

void print_partitions(const rompack_report &r)
{
    printf("partitions\n");
    // The column widths here repeat those of the row format below; change both together.
    printf("  %-2s %-10s %-5s %-6s %-5s %-5s %-15s %-10s %-10s %-10s %-8s %-8s\n", "#", "at", "magic",
           "hsize", "type", "id", "version", "size", "offset", "checksum", "header", "data");
    // Runs over the records that were read, not over the header's partition_num, so a walk that
    // stopped early still shows what it reached.
    for (uint32_t j = 0; j < r.partitions_read; ++j) {
        const rompack_partition_report &p = r.partitions[j];
        const PartitionHeader &h = p.header;
        // Large enough for a version as text; rom_version_text is told the size.
        char version[32];
        rom_version_text(h.partition_version, version, sizeof version);
        printf("  %-2" PRIu32 " %-10" PRIu64 " %-5s %-6" PRIu32 " %-5" PRIu32 " %-5" PRIu32
               " %-15s %-10" PRIu32 " %-10" PRIu32 " 0x%08" PRIx32 " %-8s %-8s\n",
               j, p.offset, p.magic_rc ? "bad" : "ok", h.partition_header_size, h.partition_type,
               h.partition_id, version, h.partition_size, h.partition_offset, h.partition_checksum,
               word_state(p.header_rc, p.header_rc != UPD_ERR_PART_HEADER_RPAT),
               word_state(p.data_rc, p.data_inside));
    }
}

// The signature of a package: checked with key when there is one, only read otherwise.
struct signature_view {
    // With no key, SIGNATURE_GOOD does not mean that the signature was verified; the callers look
    // at the key as well before they print "good".
    signature_status status;
    signature_info info;
    // The key id of info.trailer as text. It is formatted whatever the status is, so readers first
    // decide by the status or by trailer_read whether it means anything.
    char key_id[SIGNATURE_KEY_ID_TEXT_LEN];
};

// Checks or reads the signature of an image, for info, verify and sign alike. A null key asks for
// reading alone.
signature_view signature_of(const rom_image &image, const uint8_t *key)
{
    // Zeroed, so the key id text below is made from defined bytes even if no trailer was read.
    signature_view v{};
    v.status = signature_check(&image, key, &v.info);
    signature_key_id_text(v.info.trailer.key_id, v.key_id, sizeof v.key_id);
    return v;
}

// The words of info and verify: PKG and --pubkey HEX, else the build's own key, else none. Returns -1
// with *path and *key set (null for no key), or the exit status after --help, --version or a complaint.
int package_args(int argc, char **argv, const char *name, const char *usage,
                 uint8_t buf[SIGNATURE_PUBKEY_LEN], const char **path, const uint8_t **key)
{
    // Numbered after the shared options so that the values cannot clash with OPT_HELP or
    // OPT_VERSION.
    enum { OPT_PUBKEY = OPT_VERSION + 1 };
    static const option options[] = {{"pubkey", required_argument, nullptr, OPT_PUBKEY},
                                     HELP_OPTION,
                                     VERSION_OPTION,
                                     {nullptr, 0, nullptr, 0}};
    static const char optstring[] = "h";
    *key = UPGRADER_PACKAGE_PUBKEY_LEN ? UPGRADER_PACKAGE_PUBKEY : nullptr;
    // Kept as text until the options and words are settled; a repeated --pubkey means the last one
    // counts.
    const char *pubkey = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring, options, nullptr)) != -1) {
        // This command has one option of its own, so any other return value is shared or refused.
        if (c != OPT_PUBKEY) return common_option(c, name, usage, argv, optstring);
        pubkey = optarg;
    }
    // Without a package the whole usage is shown, not a one-line message.
    if (optind >= argc) {
        fputs(usage, stderr);
        return BAD_USAGE;
    }
    if (optind + 1 < argc) return bad_usage("unexpected argument '%s' (%s --help)", argv[optind + 1], name);
    *path = argv[optind];
    // The key set at the top stands: the build's own, or null. The -1 cannot be mistaken for an
    // exit status, as those are 0 or more.
    if (!pubkey) return -1;
    // The parsed key lands in the caller's buffer, and *key is then pointed at it, so that buffer
    // has to outlive every use of the key.
    if (rompack_parse_pubkey(pubkey, buf) < 0)
        return bad_usage("--pubkey: '%s' is not 64 hex digits", pubkey);
    *key = buf;
    return -1;
}

// Prints the signature part of info. It reports a bad or missing signature as text and does not
// influence the exit status.
void print_signature(const rom_image &image, const uint8_t *key)
{
    const signature_view v = signature_of(image, key);
    printf("signature\n");
    // The order of the tests matters: missing and failed states come first, and a good status is
    // then split by whether a key was there to check with.
    const char *state = v.status == SIGNATURE_MISSING ? "unsigned"
                        : v.status != SIGNATURE_GOOD  ? signature_status_text(v.status)
                        : key                         ? "good"
                                                      : "not checked (no --pubkey)";
    printf("  %-20s %s\n", "status", state);
    // Without a trailer these rows would show zeros that are not in the file.
    if (v.info.trailer_read) {
        printf("  %-20s %" PRIu32 "\n", "format", v.info.trailer.format);
        printf("  %-20s %s\n", "key id", v.key_id);
        printf("  %-20s %" PRIu64 "\n", "security counter", v.info.trailer.security_counter);
    }
    // The extent is the length of the package proper, without the signature; when it could not be
    // worked out there is no number to show.
    if (v.status != SIGNATURE_NO_EXTENT) printf("  %-20s %" PRIu64 " bytes\n", "extent", v.info.extent);
}

// A package's bytes for the signature step. A regular file is mapped read-only, so an unsigned
// package costs only the pages its records and the trailer's place lie in; anything else is read whole.
struct package_bytes {
    // Owns the bytes when the file was read whole; empty when it was mapped.
    std::vector<uint8_t> data;
    // Owns the mapping of a regular file; null when the bytes are in data.
    std::unique_ptr<mapping> map;
    // A view into whichever of the two is in use. It owns nothing, so it must not outlive this
    // struct.
    rom_image image{};
};

// Returns 0, or 1 after a complaint.
int package_bytes_open(const char *path, package_bytes *out)
{
    // A mapping stays valid after its descriptor is closed, so the bytes remain usable once this
    // function has returned.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return complain("%s: %s", path, strerror(errno));
    struct stat st {};
    // A mapping of length 0 is refused by mmap, so an empty file takes the read path below and
    // gives an image of length 0.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // The read path has the same limit inside read_file.
        if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return complain("%s: larger than 4 GiB", path);
        const size_t len = static_cast<size_t>(st.st_size);
        out->map = std::make_unique<mapping>(fd.get(), len, PROT_READ, MAP_PRIVATE);
        // Tested right after the mapping is made, while errno still holds the reason.
        if (!out->map->valid()) return complain("%s: %s", path, strerror(errno));
        out->image = {static_cast<const uint8_t *>(out->map->get()), len};
        return 0;
    }
    if (read_file(path, &out->data)) return 1;
    // Taken after the read is complete, since a growing vector moves its bytes.
    out->image = {out->data.data(), out->data.size()};
    return 0;
}

// Walks a package file. Returns 0 when it was walked to its end, 1 when the file could not be read
// (already complained about), 2 when the walk stopped early (report->error says why). A regular file
// is checked in one pass through a small buffer; anything else (a pipe) is read whole first.
int inspect_file(const char *path, rompack_report *report)
{
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return complain("%s: %s", path, strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Refused before the walk starts; for other kinds of file read_file applies this limit.
        if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return complain("%s: larger than 4 GiB", path);
        const int rc = rompack_inspect_fd(fd.get(), report);
        // -2 means that reading failed and errno tells why. Any other negative value means that
        // the walk stopped, which the caller explains from report->error.
        if (rc == -2) return complain("%s: %s", path, strerror(errno));
        return rc < 0 ? 2 : 0;
    }
    std::vector<uint8_t> image;
    if (read_file(path, &image)) return 1;
    const rom_image img{image.data(), image.size()};
    // Gives the same 0 or 2 as the descriptor path, so callers need not know which one was taken.
    return rompack_inspect(&img, report) < 0 ? 2 : 0;
}

// Shows a package, as far as it could be walked. Returns 0 even if check words or the signature
// are bad, and 1 if the file could not be read or the walk stopped early.
int cmd_info(const char *path, const uint8_t *key)
{
    rompack_report report{};
    const int rc = inspect_file(path, &report);
    // inspect_file has already complained.
    if (rc == 1) return 1;
    // Without a header there is nothing to show.
    if (rc == 2 && report.header.magic_num != ROM_MAGIC) return complain("%s: %s", path, report.error);
    printf("%s: %zu bytes\n", path, report.image_len);
    print_header(report);
    printf("check words\n");
    // This one result code means that the header did not fit in the file, so it is shown as "past
    // end" instead of "bad".
    printf("  %-20s %s\n", "header",
           word_state(report.header_rc, report.header_rc != UPD_ERR_ROM_HEADER_RROM));
    printf("  %-20s %s (computed 0x%08" PRIx32 ")\n", "rom", word_state(report.rom_rc, report.rom_inside),
           report.rom_xor);
    print_partitions(report);
    package_bytes bytes;
    if (package_bytes_open(path, &bytes)) return 1;
    print_signature(bytes.image, key);
    // Standard output may be buffered while standard error is not; flushing keeps the report ahead
    // of the complaint when both go to the same place.
    fflush(stdout);
    // A walk that stopped early has been shown up to that point, but still ends in status 1.
    if (rc == 2) return complain("%s: %s", path, report.error);
    return 0;
}

// Judges a package: check words and bounds first, then the signature. Returns 0 when everything
// required holds, else 1 after a complaint.
int cmd_verify(const char *path, const uint8_t *key)
{
    rompack_report report{};
    // Result 2, a walk that stopped early, is not handled here; the report goes on to
    // rompack_verdict, which supplies the message.
    if (inspect_file(path, &report) == 1) return 1;
    char err[256];
    if (rompack_verdict(&report, err, sizeof err) < 0) return complain("%s: %s", path, err);
    printf("%s: good (%" PRIu32 " partitions, %zu bytes)\n", path, report.partitions_read, report.image_len);
    // Puts this line out before a complaint about the signature can follow on standard error.
    fflush(stdout);

    // The signature, after the check words: unsigned is fine without a key, a key makes it required.
    package_bytes bytes;
    if (package_bytes_open(path, &bytes)) return 1;
    const signature_view v = signature_of(bytes.image, key);
    // With a key this test fails, and an unsigned package is refused further down by the test for
    // anything but SIGNATURE_GOOD.
    if (v.status == SIGNATURE_MISSING && !key) {
        printf("%s: unsigned\n", path);
        return 0;
    }
    // Handled apart so that the message can name both keys: the id in the trailer and the id
    // worked out from the expected key.
    if (v.status == SIGNATURE_OTHER_KEY) {
        uint8_t id[SIGNATURE_KEY_ID_LEN];
        signature_key_id(key, id);
        char expected[SIGNATURE_KEY_ID_TEXT_LEN];
        signature_key_id_text(id, expected, sizeof expected);
        return complain("%s: signed by key %s, not by key %s", path, v.key_id, expected);
    }
    // The trailer was read, so the message can name the key it claims.
    if (v.status == SIGNATURE_BAD)
        return complain("%s: key %s: %s", path, v.key_id, signature_status_text(v.status));
    // Catches every remaining status, including a missing signature when a key was given.
    if (v.status != SIGNATURE_GOOD) return complain("%s: %s", path, signature_status_text(v.status));
    const uint64_t counter = v.info.trailer.security_counter;
    // A good status without a key has checked nothing, so the second message says so.
    if (key)
        printf("%s: signature good (key %s, security counter %" PRIu64 ")\n", path, v.key_id, counter);
    else
        printf("%s: signed by key %s, security counter %" PRIu64 ", not checked (no --pubkey)\n", path,
               v.key_id, counter);
    return 0;
}

// Makes a key pair: the secret goes to the file, the public key to standard output. Returns the
// exit status.
int cmd_keygen(int argc, char **argv)
{
    static const option options[] = {
        {"output", required_argument, nullptr, 'o'}, HELP_OPTION, VERSION_OPTION, {nullptr, 0, nullptr, 0}};
    static const char optstring[] = "o:h";
    const char *output = nullptr;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring, options, nullptr)) != -1) {
        if (c != 'o') return common_option(c, "rompack keygen", KEYGEN_USAGE, argv, optstring);
        output = optarg;
    }
    // Both a missing -o and a stray word end here.
    if (optind != argc || !output) return bad_usage("keygen: usage: rompack keygen -o SECRET_KEY_FILE");
    uint8_t pubkey[SIGNATURE_PUBKEY_LEN];
    char err[256];
    // The public key is printed after this has succeeded, so no key is shown whose secret was not
    // stored.
    if (rompack_keygen(output, pubkey, err, sizeof err) < 0) return complain("keygen: %s", err);
    // Two hex digits per byte and the terminating null.
    char hex[2 * SIGNATURE_PUBKEY_LEN + 1];
    rompack_pubkey_text(pubkey, hex, sizeof hex);
    uint8_t id[SIGNATURE_KEY_ID_LEN];
    signature_key_id(pubkey, id);
    char id_text[SIGNATURE_KEY_ID_TEXT_LEN];
    signature_key_id_text(id, id_text, sizeof id_text);
    // Alone on standard output, so that a script can capture the key without the note that
    // follows.
    printf("%s\n", hex);
    fprintf(stderr, "rompack: key id %s; secret key in %s (mode 0600): keep it off the devices\n", id_text,
            output);
    return 0;
}

// Replaces path with data: written beside it, then renamed over it, so a failed write leaves the
// old file whole.
int replace_file(const char *path, const std::vector<uint8_t> &data)
{
    char temp[4096];
    // The temporary file lies in the same folder, as rename does not work across file systems.
    // snprintf returns the full length even when it cuts the text, so with the 8 characters of
    // ".signing" a path may have up to 4087.
    const int n = snprintf(temp, sizeof temp, "%s.signing", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) return complain("%s: path too long", path);
    if (write_file(temp, data)) return 1;
    if (rename(temp, path) != 0) {
        // remove may change errno, so the reason for the failed rename is kept first.
        const int saved = errno;
        remove(temp);
        return complain("%s: %s", path, strerror(saved));
    }
    return 0;
}

// Signs a package: reads it whole, settles the counter, appends the signature in memory and writes
// the result. The input file is not touched until the signature has been made. Returns the exit
// status.
int cmd_sign(int argc, char **argv)
{
    enum { OPT_SIGN_KEY = OPT_VERSION + 1, OPT_SIGN_COUNTER };
    static const option options[] = {
        {"key", required_argument, nullptr, OPT_SIGN_KEY},
        {"output", required_argument, nullptr, 'o'},
        {"security-counter", required_argument, nullptr, OPT_SIGN_COUNTER},
        HELP_OPTION,
        VERSION_OPTION,
        {nullptr, 0, nullptr, 0},
    };
    static const char optstring[] = "o:h";
    const char *key_path = nullptr, *output = nullptr;
    // A flag of its own, because 0 is a valid counter and cannot stand for "not given".
    bool counter_given = false;
    uint64_t counter = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, optstring, options, nullptr)) != -1) {
        if (c == OPT_SIGN_KEY) {
            key_path = optarg;
        } else if (c == 'o') {
            output = optarg;
        } else if (c == OPT_SIGN_COUNTER) {
            // The counter has 64 bits, so it has its own parser; number_arg stops at 32.
            if (rompack_parse_security_counter(optarg, &counter) < 0)
                return complain("sign: --security-counter: '%s' is not a number from 0 to 2^64 - 1", optarg);
            counter_given = true;
        } else {
            return common_option(c, "rompack sign", SIGN_USAGE, argv, optstring);
        }
    }
    // The package may stand before or after the options; exactly one plain word has to be left.
    if (optind + 1 != argc || !key_path)
        return bad_usage(
            "sign: usage: rompack sign PKG --key SECRET_KEY_FILE [--security-counter N] [-o OUT]");
    const char *path = argv[optind];

    std::vector<uint8_t> image;
    if (read_file(path, &image)) return 1;
    // The default comes from the package itself, so this needs the image to be loaded. With an
    // explicit counter the call is skipped, and so is its check of the records.
    if (!counter_given && rompack_default_security_counter(image, &counter) < 0)
        return complain("sign: %s: not a package whose records lie inside the file; nothing signed", path);
    uint8_t secret_key[SIGNATURE_SECRET_LEN];
    char err[256];
    // Read after the package has been loaded and the counter settled, so the secret is not brought
    // into memory for a run that fails earlier.
    if (rompack_read_key(key_path, secret_key, err, sizeof err) < 0) return complain("sign: %s", err);
    size_t dropped = 0;
    // Changes image in place; dropped receives the number of bytes after the package that the new
    // signature replaced.
    const int rc = rompack_sign(&image, secret_key, counter, &dropped, err, sizeof err);
    // Wipes the secret before rc is looked at, so it is cleared on failure too. sodium_memzero is
    // used because a compiler may remove a plain memset of a buffer that is not read again.
    sodium_memzero(secret_key, sizeof secret_key);
    if (rc < 0) return complain("sign: %s: %s", path, err);
    // Signing in place goes through a temporary file, as the package would otherwise be lost if
    // the write failed; a separate output is written directly.
    if (output ? write_file(output, image) : replace_file(path, image)) return 1;

    // Read back from the signed image to get the key id and the extent for the message. No key is
    // passed, so nothing is verified here.
    const signature_view v = signature_of(rom_image{image.data(), image.size()}, nullptr);
    char version[32];
    // The text is shown only for a counter taken from the version. An explicit one may exceed 32
    // bits, and for it the message leaves this part empty.
    rom_version_text(static_cast<uint32_t>(counter), version, sizeof version);
    printf("%s: signed by key %s, security counter %" PRIu64 "%s%s%s (%" PRIu64
           " bytes, then the %zu-byte signature",
           output ? output : path, v.key_id, counter, counter_given ? "" : " (from version ",
           counter_given ? "" : version, counter_given ? "" : ")", v.info.extent, SIGNATURE_TRAILER_LEN);
    // Reported so that the user sees when an older signature was replaced.
    if (dropped) printf("; replaced %zu bytes after the package", dropped);
    printf(")\n");
    return 0;
}

// Runs info or verify, which take the same words and differ in their texts and in what they do
// with the package. Returns the exit status.
int cmd_package(int argc, char **argv, bool verify)
{
    // Lives here because key may point into it until the command has finished.
    uint8_t buf[SIGNATURE_PUBKEY_LEN];
    const char *path = nullptr;
    const uint8_t *key = nullptr;
    const int rc = verify ? package_args(argc, argv, "rompack verify", VERIFY_USAGE, buf, &path, &key)
                          : package_args(argc, argv, "rompack info", INFO_USAGE, buf, &path, &key);
    // 0 or more is a finished answer, such as --help or a complaint; -1 means that path and key
    // are set.
    if (rc >= 0) return rc;
    return verify ? cmd_verify(path, key) : cmd_info(path, key);
}

} // namespace

// Picks the command by its first word. The help and version options are tested before the
// commands, and a missing or unknown word gives the usage with status 2.
int main(int argc, char **argv)
{
    if (argc >= 2 && tool_is_help(argv[1])) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc >= 2 && tool_is_version(argv[1])) return tool_say_version("rompack");
    // Shifted by one, so that the command word takes the place of the program name, which
    // getopt_long skips.
    if (argc >= 2 && strcmp(argv[1], "build") == 0) return cmd_build(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "info") == 0) return cmd_package(argc - 1, argv + 1, false);
    if (argc >= 2 && strcmp(argv[1], "verify") == 0) return cmd_package(argc - 1, argv + 1, true);
    if (argc >= 2 && strcmp(argv[1], "keygen") == 0) return cmd_keygen(argc - 1, argv + 1);
    if (argc >= 2 && strcmp(argv[1], "sign") == 0) return cmd_sign(argc - 1, argv + 1);
    // An unknown word that starts with a dash is reported as an option; any other gets the usage.
    if (argc >= 2 && argv[1][0] == '-') return tool_say_unknown_option("rompack", argv[1], BAD_USAGE);
    fputs(USAGE, stderr);
    return BAD_USAGE;
}

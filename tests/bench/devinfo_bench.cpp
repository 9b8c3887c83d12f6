// What the store spends on a document of realistic size: the cipher, the pair test of a setter,
// and the decipher and parse that init does (no files: the region is built in memory).
#include "libupgrader/devinfo/cipher.h"
#include "libupgrader/devinfo/param.h"
#include "libupgrader/devinfo/persist.h"
#include "upgrader_settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The default document with count extension variables of 16-character values.
static std::string document_text(int count)
{
    mxml_node_t *doc = devinfo_create_default();
    mxml_node_t *exten = mxmlFindElement(doc, doc, "exten", nullptr, nullptr, MXML_DESCEND);
    for (int i = 0; i < count; i++) {
        mxml_node_t *p = mxmlNewElement(exten, "param");
        mxmlElementSetAttr(p, "name", ("VARIABLE_" + std::to_string(i)).c_str());
        mxmlElementSetAttr(p, "value", "0123456789abcdef");
    }
    char *text = mxmlSaveAllocString(doc, MXML_NO_CALLBACK);
    std::string out = text;
    free(text);
    mxmlDelete(doc);
    return out;
}

static void BM_Encipher(benchmark::State &state)
{
    std::vector<uint8_t> buf((size_t)state.range(0), 0x5a);
    for (auto _ : state) {
        devinfo_encipher(buf.data(), buf.size(), buf.data(), DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Encipher)->Arg(4096)->Arg(65536);

static void BM_TestParam(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(devinfo_test_param("MID_VERSION", "1"));
}
BENCHMARK(BM_TestParam);

// Init's work on one source: decipher the region, find the declaration, parse.
static void BM_ParseRegion(benchmark::State &state)
{
    std::string text = document_text((int)state.range(0));
    std::vector<char> sealed((text.size() + 7) / 8 * 8 + 8, 0);
    memcpy(sealed.data(), text.data(), text.size());
    auto *p = reinterpret_cast<uint8_t *>(sealed.data());
    devinfo_encipher(p, sealed.size(), p, DEVINFO_CIPHER_KEY, DEVINFO_CIPHER_CYCLES);
    std::vector<char> work(sealed.size() + 1);
    for (auto _ : state) {
        memcpy(work.data(), sealed.data(), sealed.size());
        mxml_node_t *doc = devinfo_parse_region(work.data(), sealed.size(), "bench", 256);
        benchmark::DoNotOptimize(doc);
        mxmlDelete(doc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)sealed.size());
    state.counters["doc_bytes"] = (double)text.size();
}
BENCHMARK(BM_ParseRegion)->Arg(10)->Arg(100);

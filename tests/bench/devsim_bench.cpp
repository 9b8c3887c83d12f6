// What a sandbox costs: every device-path test lays out a root and enters it at least once, so these
// two set the floor of those suites' run time.
#include "tools/devsim/sandbox/sandbox.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

static std::string bench_root(void)
{
    char tmpl[] = "/tmp/devsim-bench.XXXXXX";
    return mkdtemp(tmpl) ? std::string(tmpl) + "/root" : "";
}

// Laying out a root: the flash files (all 0xFF), dash, busybox and the applet links, the fakes.
static void BM_DevsimCreate(benchmark::State &state)
{
    std::string root = bench_root();
    devsim_create_options opts;
    opts.profile = state.range(0) ? "default" : "small";
    opts.install_upgrader = false;
    for (auto _ : state) {
        if (devsim_create(root.c_str(), &opts) < 0) state.SkipWithError("devsim create failed");
    }
    devsim_remove_root(root.c_str());
    rmdir(root.substr(0, root.rfind('/')).c_str());
}
BENCHMARK(BM_DevsimCreate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Entering a root and running an empty body: namespaces, mounts, the check from outside, the
// /config copies and the summary's flash comparison.
static void BM_DevsimRunEmptyBody(benchmark::State &state)
{
    if (!devsim_available()) {
        state.SkipWithError("needs the device sandbox");
        return;
    }
    std::string root = bench_root();
    devsim_create_options opts;
    opts.profile = state.range(0) ? "default" : "small";
    opts.install_upgrader = false;
    if (devsim_create(root.c_str(), &opts) < 0) {
        state.SkipWithError("devsim create failed");
        return;
    }
    devsim_run_options run;
    run.root = root;
    run.quiet = true;
    run.body = []() { return 0; };
    for (auto _ : state) {
        devsim_run_result result;
        if (devsim_run(&run, &result) < 0 || result.status != 0) state.SkipWithError("devsim run failed");
    }
    devsim_remove_root(root.c_str());
    rmdir(root.substr(0, root.rfind('/')).c_str());
}
BENCHMARK(BM_DevsimRunEmptyBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

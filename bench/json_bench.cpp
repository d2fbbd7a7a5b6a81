// The kit's JSON reader and writer against RapidJSON on the standard documents, side by
// side in one run. RapidJSON parses into its Document (default flags, its own pool
// allocator) and writes with its Writer into a StringBuffer; the kit parses into QKValue
// and writes with QKJSON::dataWithObject. Throughput is counted in bytes of the input
// document for both directions, so the ratios compare the time per document.
// After the runs a table gives each ratio (kit throughput / RapidJSON throughput), from
// CPU time so that other work on a busy machine does not skew it, and from the median of
// interleaved repetitions unless the command line asks for something else.
#include "QKJSON.h"

#include <benchmark/benchmark.h>
// RapidJSON at its best on this architecture: SIMD white-space skipping.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QFile>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const char *const documents[] = {"twitter", "citm_catalog", "canada"};

const QByteArray &document(const std::string &name)
{
    static std::map<std::string, QByteArray> loaded;
    auto it = loaded.find(name);
    if (it != loaded.end())
        return it->second;
    QFile file(QStringLiteral(OSTREL_SHARED_DATA "/json-bench/") + QString::fromStdString(name) +
               QStringLiteral(".json"));
    QByteArray data;
    if (file.open(QIODevice::ReadOnly))
        data = file.readAll();
    return loaded.emplace(name, data).first->second;
}

void kitParse(benchmark::State &state, std::string name)
{
    const QByteArray &data = document(name);
    if (data.isEmpty() || QKJSON::parse(data).isNone()) {
        state.SkipWithError("cannot read the document");
        return;
    }
    for (auto _ : state) {
        QKValue v = QKJSON::parse(data);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}

void rapidParse(benchmark::State &state, std::string name)
{
    const QByteArray &data = document(name);
    if (data.isEmpty()) {
        state.SkipWithError("cannot read the document");
        return;
    }
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(data.constData(), size_t(data.size()));
        if (d.HasParseError()) {
            state.SkipWithError("rapidjson cannot parse the document");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
}

void kitWrite(benchmark::State &state, std::string name)
{
    const QByteArray &data = document(name);
    QKValue v = QKJSON::parse(data);
    if (v.isNone()) {
        state.SkipWithError("cannot read the document");
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        QByteArray out = QKJSON::dataWithObject(v);
        written = size_t(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
    state.counters["out_bytes"] = double(written);
}

void rapidWrite(benchmark::State &state, std::string name)
{
    const QByteArray &data = document(name);
    rapidjson::Document d;
    d.Parse(data.constData(), size_t(data.size()));
    if (data.isEmpty() || d.HasParseError()) {
        state.SkipWithError("cannot read the document");
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        written = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * data.size());
    state.counters["out_bytes"] = double(written);
}

// Keeps the console output and remembers each run's time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    std::set<std::string> medians;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // One figure per benchmark: its run, or the median when repetitions were asked for.
        for (const Run &run : runs) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Iteration && !medians.count(run.run_name.str()))
                seconds[run.run_name.str()] = run.GetAdjustedCPUTime();
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                seconds[run.run_name.str()] = run.GetAdjustedCPUTime();
                medians.insert(run.run_name.str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Both sides allocate and free megabytes per iteration. With glibc's defaults every
    // iteration hands that memory back to the kernel and faults it in again, and on a
    // virtual machine the TLB flushes then dominate what is measured. Keep freed memory
    // in the process so that the figures compare the two libraries' own work.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    for (const char *name : documents) {
        const std::string n = name;
        benchmark::RegisterBenchmark(("parse/kit/" + n).c_str(), kitParse, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("parse/rapidjson/" + n).c_str(), rapidParse, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/kit/" + n).c_str(), kitWrite, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/rapidjson/" + n).c_str(), rapidWrite, n)->Unit(benchmark::kMillisecond);
    }
    // Unless told otherwise: five short repetitions of every benchmark in random order, so
    // that the kit and RapidJSON take turns under whatever load the machine has, and each
    // ratio comes from the two medians.
    std::vector<char *> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=5";
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    char minTime[] = "--benchmark_min_time=0.2s";
    bool chosen = false;
    for (int i = 1; i < argc; ++i)
        chosen = chosen || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    if (!chosen) {
        args.insert(args.begin() + 1, {repetitions, interleave, minTime});
        argc = int(args.size());
        argv = args.data();
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nkit throughput / RapidJSON throughput, CPU time (targets: parse >= 0.5, write >= 1.0)\n");
    for (const char *what : {"parse", "write"}) {
        for (const char *name : documents) {
            const std::string kit = std::string(what) + "/kit/" + name;
            const std::string rapid = std::string(what) + "/rapidjson/" + name;
            auto k = reporter.seconds.find(kit), r = reporter.seconds.find(rapid);
            if (k == reporter.seconds.end() || r == reporter.seconds.end() || k->second <= 0)
                continue;
            std::printf("%-6s %-13s %.2f\n", what, name, r->second / k->second);
        }
    }
    return 0;
}

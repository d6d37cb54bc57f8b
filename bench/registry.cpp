// Cost of registry export files and enumeration as they grow: one key deep
// down, many values in one key, many subkeys enumerated by index. Each is run
// at several sizes; the time per element should stay flat (the complexity
// fit reports N, not N squared).
#include <benchmark/benchmark.h>
#include <nt/zw.h>
#include <platform/registry.h>

#include <string>

namespace reg = platform::registry;

namespace {

// Builds registry export texts in memory and times loading them, saving them back and enumerating
// their keys. The generators each grow one dimension, and the benchmark's argument sets its size
// and serves as N in the complexity fit. All benchmarks work on the one registry behind reg::, so
// they reset it before filling it and again at the end, leaving no keys for the next.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";

// Only the deepest key gets a section line. Two levels give [HKEY_LOCAL_MACHINE\level\level], and
// each further level adds six characters, so the file's size is linear in the depth.
std::string deepFile(int levels)
{
    std::string path = "HKEY_LOCAL_MACHINE";
    for (int i = 0; i < levels; ++i) path += "\\level";
    return kHeader + "[" + path + "]\n\"V\"=dword:1\n";
}

std::string manyValuesFile(int values)
{
    std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\Many]\n";
    for (int i = 0; i < values; ++i) file += "\"value" + std::to_string(i) + "\"=dword:1\n";
    return file;
}

// The keys are direct children of Order and carry no values, so the work lies in the number of
// siblings.
std::string manySubkeysFile(int subkeys)
{
    std::string file = kHeader;
    for (int i = 0; i < subkeys; ++i) file += "[HKEY_LOCAL_MACHINE\\Order\\plugin" + std::to_string(i) + "]\n";
    return file;
}

void load(benchmark::State& state, const std::string& file)
{
    for (auto _ : state) {
        // Each iteration has to start from an empty registry, or later ones would load over keys
        // already there. The reset is therefore part of the measured time.
        reg::reset();
        if (auto error = reg::loadText(file)) state.SkipWithError(error->message().c_str());
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(std::int64_t(state.iterations() * file.size()));
    reg::reset();
}

void LoadDeepKey(benchmark::State& state) { load(state, deepFile(int(state.range(0)))); }
BENCHMARK(LoadDeepKey)->RangeMultiplier(4)->Range(32, 512)->Complexity(benchmark::oN);

void SaveDeepKey(benchmark::State& state)
{
    reg::reset();
    // Loaded once outside the loop, so only the export is timed.
    reg::loadText(deepFile(int(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) bytes = reg::saveText().text.size();
    state.SetComplexityN(state.range(0));
    state.counters["file_bytes"] = double(bytes);
    reg::reset();
}
BENCHMARK(SaveDeepKey)->RangeMultiplier(4)->Range(32, 512)->Complexity(benchmark::oN);

void LoadManyValues(benchmark::State& state) { load(state, manyValuesFile(int(state.range(0)))); }
BENCHMARK(LoadManyValues)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void LoadManySubkeys(benchmark::State& state) { load(state, manySubkeysFile(int(state.range(0)))); }
BENCHMARK(LoadManySubkeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// Every subkey of a key by ZwEnumerateKey, index 0, 1, 2, ..., as the
// driver reads its Order key.
void EnumerateSubkeys(benchmark::State& state)
{
    reg::reset();
    reg::loadText(manySubkeysFile(int(state.range(0))));
    std::u16string path = u"\\Registry\\Machine\\Order";
    // UNICODE_STRING counts bytes: the 23 characters of the path give 46. It borrows path's
    // storage, which must stay alive and unchanged while name is in use.
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &oa))) state.SkipWithError("no Order key");
    // Must hold the fixed fields and the name of the longest entry, plugin65535 (22 bytes of
    // name). An entry that did not fit would fail the call and end the walk early.
    UCHAR buffer[256];
    ULONG length = 0;
    for (auto _ : state) {
        // Any status that is not a success ends the walk, normally the one for an index past the
        // last subkey, so i finishes as the number of subkeys read.
        ULONG i = 0;
        while (NT_SUCCESS(ZwEnumerateKey(key, i, KeyBasicInformation, buffer, sizeof buffer, &length))) ++i;
        benchmark::DoNotOptimize(i);
    }
    ZwClose(key);
    state.SetComplexityN(state.range(0));
    reg::reset();
}
BENCHMARK(EnumerateSubkeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

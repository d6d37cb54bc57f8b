// The plugin interface's set-up costs, through the services a plugin calls:
//
//   RegisterDeregister       one plugin registered (Wedge, packet and buffer
//                            pools, on pluginList) and deregistered again.
//   InstallPortFilters/N     N single-port filters ("TCP destination port
//                            P_i") created and attached by one plugin, the
//                            way a port-blocking plugin starts; then detached
//                            and released (not timed). N = 100, 1,000, 10,000.
//                            Counters: ms_per_install (the aim for 10,000 is
//                            under 100 ms), us_per_filter.
//   DeregisterWithFilters/N  the plugin holding N attached filters
//                            deregisters: every attachment detached.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "api.h"
#include "context.h"
#include "filter.h"
#include "tags.h"

namespace {

// Measures plugin set-up by acting as a plugin against the driver's Api functions in the same
// process. The benchmarks share one driver context, which Start creates on first use and later
// benchmarks find in DrvContext. Each builds its own Plugin record, which must be registered
// before Install and must outlive its registration. PortFilter rules are prepared before timing
// and hold their port in wire order, so 1000 (0x03E8) is stored as 0xE803.
inline USHORT Wire16(unsigned v) { return static_cast<USHORT>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }

struct Plugin {
    // The record points into itself: registration refers to name and characteristics, and
    // name.Buffer to text. A copied or moved Plugin would still refer to the old object, so it
    // stays a local that is passed by address.
    Plugin()
    {
        characteristics.version = PluginInterfaceVersion;
        characteristics.packetPoolSize = 32;
        characteristics.bufferPoolSize = 64;
        // Lengths are in bytes without the terminator: text holds six WCHARs, 12 bytes, so the
        // name is 10 bytes for five characters.
        name.Length = name.MaximumLength = sizeof text - sizeof(WCHAR);
        name.Buffer = text;
        registration.tag = TagPlugin;
        registration.name = &name;
        registration.characteristics = &characteristics;
    }
    WCHAR text[6] = u"bench";
    UNICODE_STRING name{};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
};

// Initialization runs only if allocation succeeded. The context is not torn down here, so it
// carries over from one benchmark to the next.
bool Start()
{
    if (DrvContext != nullptr) return true;
    return StatusIsSuccess(DrvAllocateContext()) && StatusIsSuccess(DrvInitializeContext());
}

// description.firstTerm points at the term of the same object, so a PortFilter must keep its
// address for as long as its description is used.
struct PortFilter {
    FilterTerm term{};
    FilterDescription description{};
    explicit PortFilter(unsigned port)
    {
        term.opcode = OpTerm;
        term.fieldFlags = TermProtocol | TermDestinationPort;
        term.protocol = 6;
        term.destinationPort = Wire16(port);
        description.kind = DescriptionSimple;
        description.firstTerm = &term;
        description.termCount = 1;
    }
};

// Creates and attaches `count` port filters; answers them.
std::vector<FilterContext*> Install(PluginRegistration* plugin, const std::vector<PortFilter>& rules)
{
    std::vector<FilterContext*> filters(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // The service takes a non-const description, hence the cast. The rule's index becomes the
        // attachment's context value on the next line.
        ApiCreateFilter(plugin, const_cast<FilterDescription*>(&rules[i].description), &filters[i]);
        ApiAttachFilter(plugin, static_cast<ULONG>(i), filters[i]);
    }
    return filters;
}

// Undoes Install for each filter in the reverse order of its calls: the attachment goes first,
// then the hold that creation gave the plugin.
void Uninstall(PluginRegistration* plugin, const std::vector<FilterContext*>& filters)
{
    for (FilterContext* f : filters) {
        ApiDetachFilter(plugin, f);
        ApiReleaseFilter(plugin, f);
    }
}

void BM_RegisterDeregister(benchmark::State& state)
{
    if (!Start()) return state.SkipWithError("no context");
    Plugin plugin;
    for (auto _ : state) {
        // The same record can be registered in every iteration because the deregistration below
        // takes it off pluginList; a record still on the list is refused.
        if (ApiRegisterPlugin(&plugin.registration) != StatusSuccess) return state.SkipWithError("refused");
        ApiDeregisterPlugin(&plugin.registration);
    }
}

void BM_InstallPortFilters(benchmark::State& state)
{
    if (!Start()) return state.SkipWithError("no context");
    const unsigned count = static_cast<unsigned>(state.range(0));
    std::vector<PortFilter> rules;
    // Reserving the full count keeps emplace_back from reallocating, which would copy the rules
    // and leave each firstTerm pointing into the freed storage.
    rules.reserve(count);
    for (unsigned i = 0; i < count; ++i) rules.emplace_back(1000 + i);
    Plugin plugin;
    ApiRegisterPlugin(&plugin.registration);
    double seconds = 0;
    for (auto _ : state) {
        // The counters rest on this separate clock, read again right after Install, so neither
        // Uninstall nor the pausing of the benchmark's timer enters them.
        const auto begin = std::chrono::steady_clock::now();
        auto filters = Install(&plugin.registration, rules);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.PauseTiming();
        Uninstall(&plugin.registration, filters);
        state.ResumeTiming();
    }
    ApiDeregisterPlugin(&plugin.registration);
    const double perInstall = seconds / static_cast<double>(state.iterations());
    state.counters["ms_per_install"] = perInstall * 1e3;
    // For example, 0.05 s per install of 10,000 filters gives 50 ms_per_install and 5
    // us_per_filter.
    state.counters["us_per_filter"] = perInstall * 1e6 / count;
}

void BM_DeregisterWithFilters(benchmark::State& state)
{
    if (!Start()) return state.SkipWithError("no context");
    const unsigned count = static_cast<unsigned>(state.range(0));
    std::vector<PortFilter> rules;
    rules.reserve(count);
    for (unsigned i = 0; i < count; ++i) rules.emplace_back(1000 + i);
    Plugin plugin;
    for (auto _ : state) {
        // Deregistration uses up the set-up, so every iteration registers and installs afresh with
        // the timer paused; only ApiDeregisterPlugin is timed.
        state.PauseTiming();
        ApiRegisterPlugin(&plugin.registration);
        auto filters = Install(&plugin.registration, rules);
        // Released first: the filters stay while attached, deregistration detaches them.
        for (FilterContext* f : filters) ApiReleaseFilter(&plugin.registration, f);
        state.ResumeTiming();
        ApiDeregisterPlugin(&plugin.registration);
    }
}

}  // namespace

BENCHMARK(BM_RegisterDeregister);
BENCHMARK(BM_InstallPortFilters)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeregisterWithFilters)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Classification of one 64-byte TCP frame (10.0.0.1:40000 -> 10.0.0.2:P)
// against growing rule sets, beside libpcap's BPF on the same frame with the
// equivalent rules, in the same run.
//
//   indexed/N   N extended filters "tcp port P_i" (protocol 6, source port
//               P_i in either direction), each with one attachment: filed in
//               the source-port index with a twin in the destination-port
//               index. N = 1, 100, 1,000, 10,000.
//   general/100 100 filters [protocol 6, port P_i either direction, OpAnd]:
//               not indexable, evaluated on the general list.
//   miss/N      indexed/N with a frame (to port 1) that no rule matches: the
//               key is read and the two port buckets looked at, nothing is
//               collected.
//   bpf/N       "tcp port P_0 or tcp port P_1 or ..." compiled by
//               pcap_compile for DLT_EN10MB, run by pcap_offline_filter.
//               N = 1, 100, 1,000 (compiling 10,000 takes minutes).
// Apart from the miss runs, the frame's destination port is always the last
// rule's, so every rule set matches it once and BPF has to test every term.
//
// One driver iteration is FiltClassifyPacket plus the release of the one
// visit entry it made (PktReleaseVisits), since a packet is classified once.
// Counters: ns_per_packet; on indexed and general runs bpf_ns (BPF with the
// same number of rules, when measured) and bpf_over_vok; compared, the
// filters compared with the packet (indexed terms and general-list
// evaluations; filters without attachments are not looked at); on indexed
// runs over_one_filter (this run over indexed/1); on indexed and miss runs
// over_bpf_1 (this run over BPF with one rule, the frame's one rule).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api_packet.h"
#include "binding.h"
#include "classify.h"
#include "context.h"
#include "filter.h"
#include "packet.h"

namespace {

constexpr unsigned kSourcePort = 40000;
inline unsigned RulePort(unsigned i) { return 2000 + i; }

inline USHORT Wire16(unsigned v) { return static_cast<USHORT>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }

std::vector<UCHAR> Frame(unsigned destinationPort)
{
    std::vector<UCHAR> f(64, 0);
    for (int i = 0; i < 6; i++) f[i] = static_cast<UCHAR>(0x10 + i), f[6 + i] = static_cast<UCHAR>(0x20 + i);
    f[12] = 0x08;
    UCHAR* ip = &f[14];
    ip[0] = 0x45;
    ip[3] = 50;  // total length 50: 20 + 20 + 10 bytes of payload
    ip[8] = 64;
    ip[9] = 6;
    const UCHAR addresses[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(ip + 12, addresses, 8);
    UCHAR* tcp = ip + 20;
    tcp[0] = kSourcePort >> 8, tcp[1] = kSourcePort & 0xFF;
    tcp[2] = static_cast<UCHAR>(destinationPort >> 8), tcp[3] = static_cast<UCHAR>(destinationPort);
    tcp[12] = 0x50;
    tcp[13] = 0x10;
    return f;
}

// ns per packet of the runs so far, by name.
std::map<std::string, double>& Results()
{
    static std::map<std::string, double> results;
    return results;
}

// The driver with `count` filters of one shape, one attachment each, and
// the frame as the paths hand it over: header descriptor and data packet.
class Scene {
public:
    bool build(unsigned count, bool general, bool hit)
    {
        if (!StatusIsSuccess(DrvAllocateContext()) || !StatusIsSuccess(DrvInitializeContext())) return false;
        plugin_.tag = DRV_TAG('P', 'L', 'U', 'G');
        plugin_.characteristics = &characteristics_;
        std::memset(&binding_, 0, sizeof binding_);
        binding_.headerTypePosition = 12;
        frame_ = Frame(hit ? RulePort(count - 1) : 1);
        for (unsigned i = 0; i < count; i++) {
            if (!addFilter(RulePort(i), general)) return false;
        }
        PluginRegistration* system = ApiSystemOwner();
        if (!StatusIsSuccess(ApiAllocateBuffer(system, 14, frame_.data(), &header_, ApiModeDescribe))) return false;
        if (!StatusIsSuccess(ApiAllocatePacket(system, 0, &packet_))) return false;
        PNDIS_BUFFER data = nullptr;
        if (!StatusIsSuccess(ApiAllocateBuffer(system, 50, frame_.data() + 14, &data, ApiModeDescribe))) return false;
        ApiChainBufferAtBack(system, packet_, data);
        return true;
    }

    void tearDown()
    {
        PluginRegistration* system = ApiSystemOwner();
        if (packet_ != nullptr) ApiFreePacket(system, packet_, ApiModeDescribe);
        if (header_ != nullptr) ApiFreeBuffer(system, header_, ApiModeDescribe);
        for (FilterAttachment* a : attachments_) FiltDetach(a);
        for (FilterContext* f : filters_) FiltDelete(f, nullptr);
        DrvFreeContext();
    }

    // One classification and the release of the visits it made: what the
    // bench times.
    __attribute__((noinline)) void classify()
    {
        FiltClassifyPacket(nullptr, PktDirectionSend, header_, packet_, 0, &binding_);
        PktReleaseVisits(packet_);
    }

    // One classification; the number of visits it made.
    ULONG countVisits()
    {
        FiltClassifyPacket(nullptr, PktDirectionSend, header_, packet_, 0, &binding_);
        ULONG visits = 0;
        for (VisitEntry* e = PktContext(packet_)->visitedHead; e != nullptr; e = e->nextEntry) visits++;
        PktReleaseVisits(packet_);
        return visits;
    }

private:
    bool addFilter(unsigned port, bool general)
    {
        const ULONG nodes = general ? 3 : 1;
        auto* d = static_cast<FilterDescription*>(
            DrvAllocatePluginMemory(sizeof(FilterDescription) + nodes * sizeof(FilterTerm), DrvContext->systemHandle));
        if (d == nullptr) return false;
        auto* terms = reinterpret_cast<FilterTerm*>(d + 1);
        std::memset(d, 0, sizeof(FilterDescription) + nodes * sizeof(FilterTerm));
        d->kind = DescriptionExtended;
        d->version = 1;
        d->firstTerm = terms;
        d->termCount = nodes;
        FilterTerm* portTerm = terms;
        if (general) {
            terms[0].opcode = OpTerm;
            terms[0].fieldFlags = TermProtocol;
            terms[0].protocol = 6;
            terms[0].next = &terms[1];
            terms[1].next = &terms[2];
            terms[2].opcode = OpAnd;
            portTerm = &terms[1];
        }
        portTerm->opcode = OpTerm;
        portTerm->fieldFlags = TermSourcePort | TermEitherDirection | (general ? 0 : TermProtocol);
        portTerm->protocol = 6;
        portTerm->sourcePort = Wire16(port);
        portTerm->eitherDirection = EitherPort;
        FilterContext* context = nullptr;
        if (!StatusIsSuccess(FiltCreateClassified(FilterTypePlugin, d, &context))) return false;
        context->owner = DrvContext->systemHandle;
        filters_.push_back(context);
        FilterAttachment* attachment = nullptr;
        if (!StatusIsSuccess(FiltAttach(context, &plugin_, &attachment, port))) return false;
        attachments_.push_back(attachment);
        return true;
    }

    PluginCharacteristics characteristics_{};
    PluginRegistration plugin_{};
    Binding binding_;
    std::vector<UCHAR> frame_;
    PNDIS_BUFFER header_ = nullptr;
    PNDIS_PACKET packet_ = nullptr;
    std::vector<FilterContext*> filters_;
    std::vector<FilterAttachment*> attachments_;
};

void Report(benchmark::State& state, const std::string& name, double ns)
{
    Results()[name] = ns;
    state.counters["ns_per_packet"] = ns;
}

template <class Body>
double Time(benchmark::State& state, Body body)
{
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(state.iterations());
}

void Compare(benchmark::State& state, const std::string& kind, unsigned count, double ns)
{
    const auto& results = Results();
    auto bpf = results.find("bpf/" + std::to_string(count));
    if (bpf != results.end()) {
        state.counters["bpf_ns"] = bpf->second;
        state.counters["bpf_over_vok"] = bpf->second / ns;
    }
    if (kind == "miss") {
        auto one = results.find("bpf/1");
        if (one != results.end()) state.counters["over_bpf_1"] = ns / one->second;
    }
    if (kind == "indexed") {
        auto bpfOne = results.find("bpf/1");
        if (bpfOne != results.end()) state.counters["over_bpf_1"] = ns / bpfOne->second;
        auto one = results.find("indexed/1");
        if (one != results.end()) state.counters["over_one_filter"] = ns / one->second;
    }
}

// Each rule set is compiled once for the whole run: compiling 1,000 terms
// takes seconds, and the benchmark function is entered several times.
const bpf_program* Compiled(unsigned count)
{
    static std::map<unsigned, bpf_program> programs;
    auto found = programs.find(count);
    if (found != programs.end()) return &found->second;
    std::string rules;
    for (unsigned i = 0; i < count; i++) {
        rules += i == 0 ? "tcp port " : " or tcp port ";
        rules += std::to_string(RulePort(i));
    }
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (dead == nullptr) return nullptr;
    bpf_program program{};
    const int result = pcap_compile(dead, &program, rules.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    pcap_close(dead);
    if (result != 0) return nullptr;
    return &programs.emplace(count, program).first->second;
}

void BM_Bpf(benchmark::State& state)
{
    const unsigned count = static_cast<unsigned>(state.range(0));
    const bpf_program* program = Compiled(count);
    if (program == nullptr) {
        state.SkipWithError("pcap_compile failed");
        return;
    }
    const std::vector<UCHAR> frame = Frame(RulePort(count - 1));
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    if (pcap_offline_filter(program, &header, frame.data()) == 0) state.SkipWithError("BPF does not match");
    const double ns = Time(state, [&] {
        benchmark::DoNotOptimize(pcap_offline_filter(program, &header, frame.data()));
    });
    Report(state, "bpf/" + std::to_string(count), ns);
}

void BM_Driver(benchmark::State& state, bool general, bool hit = true)
{
    const unsigned count = static_cast<unsigned>(state.range(0));
    const std::string kind = general ? "general" : hit ? "indexed" : "miss";
    Scene scene;
    if (!scene.build(count, general, hit)) {
        state.SkipWithError("scene");
        scene.tearDown();
        return;
    }
    if (scene.countVisits() != (hit ? 1u : 0u)) {
        state.SkipWithError(hit ? "the frame should match one filter" : "the frame should match nothing");
    }
    FiltResetClassifyCounters();
    const double ns = Time(state, [&] { scene.classify(); });
    const ClassifyCounters* counters = FiltClassifyCounters();
    const double n = static_cast<double>(state.iterations());
    state.counters["compared"] = (counters->indexComparisons + counters->generalEvaluations) / n;
    Report(state, kind + "/" + std::to_string(count), ns);
    Compare(state, kind, count, ns);
    scene.tearDown();
}

void BM_Indexed(benchmark::State& state) { BM_Driver(state, false); }
void BM_General(benchmark::State& state) { BM_Driver(state, true); }
void BM_Miss(benchmark::State& state) { BM_Driver(state, false, false); }

// BPF first, so the driver runs can quote it.
BENCHMARK(BM_Bpf)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_Indexed)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Miss)->Arg(1)->Arg(10000);
BENCHMARK(BM_General)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

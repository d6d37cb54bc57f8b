// What vokhost tells about each packet: the driver's walk observer made
// into per-packet records (the frame, each plugin visited in rank order with
// its verdict, the fate), printed as a verdict trace (text or JSON lines),
// and the counts of verdicts per plugin for the summary and vokctl.
//
// A record is printed when its walk ends for good: at once for most
// packets, when it is let go on for a held one, at finish() for one still
// held. Events come from the walking threads at up to DISPATCH_LEVEL; the
// watch takes its own lock and never calls the driver.
#pragma once
#include <nt/ndis.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "observe.h"
#include "packet_events.h"

namespace vokhost {

// A verdict as the trace and the counts name it.
enum class Verdict { Pass, Drop, Absorb, Hold, Replace, Count };
const char* verdictName(Verdict verdict);

// Counts of 64 bits that one thread adds to and any thread reads, kept as a
// low word of `Low` and a high word each: on i386 a 64-bit atomic load or
// store goes through the x87 unit, so the adding thread does a plain add of
// the low word, and touches the high word only when the low word wraps.
// A wrap is written inside a sequence word (odd while it is written): a
// reader on another thread retries when the sequence changed under it, so it
// never combines a high word with a low word from the other side of a wrap.
template <typename Low, int N>
class WideCounts {
public:
    // Only the owning thread.
    void add(int i)
    {
        const Low low = static_cast<Low>(low_[i].load(std::memory_order_relaxed) + 1);
        if (__builtin_expect(low != 0, 1)) {
            low_[i].store(low, std::memory_order_relaxed);
            return;
        }
        carry(i);
    }
    // Only the owning thread, while no other adds: sets a count outright.
    void set(int i, std::uint64_t value)
    {
        beginWrite();
        high_[i].store(static_cast<std::uint32_t>(value >> kLowBits), std::memory_order_relaxed);
        low_[i].store(static_cast<Low>(value), std::memory_order_relaxed);
        endWrite();
    }
    // Any thread: a value the count had while this ran.
    std::uint64_t read(int i) const
    {
        for (;;) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            const std::uint64_t high = high_[i].load(std::memory_order_relaxed);
            const std::uint64_t low = low_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before)
                return high << kLowBits | low;
        }
    }

private:
    static constexpr int kLowBits = 8 * sizeof(Low);
    static_assert(kLowBits < 64);
    __attribute__((noinline)) void carry(int i)
    {
        beginWrite();
        high_[i].store(high_[i].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        low_[i].store(0, std::memory_order_relaxed);
        endWrite();
    }
    void beginWrite()
    {
        sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void endWrite() { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    std::atomic<Low> low_[N] = {};
    std::atomic<std::uint32_t> high_[N] = {};
    std::atomic<std::uint32_t> sequence_{0};
};

// Verdicts per plugin, counted without a lock or a locked instruction on the
// walks: each counting thread adds into a shard of its own (a plugin's slot
// is found by its registration; a new slot or shard is added under a lock),
// and a reader sums the shards.
class VerdictCounts {
public:
    struct Row {
        std::string plugin;
        std::uint64_t counts[static_cast<int>(Verdict::Count)];
    };
    VerdictCounts();
    ~VerdictCounts();
    VerdictCounts(const VerdictCounts&) = delete;
    VerdictCounts& operator=(const VerdictCounts&) = delete;
    void count(const PluginRegistration* plugin, Verdict verdict);
    // Per plugin, in the order they were first seen.
    std::vector<Row> rows() const;
    // "portfilter    pass 0  drop 12 ..." lines after `indent`, or a line
    // saying none.
    std::string text(const std::string& indent = "  ") const;

private:
    static constexpr int kSlots = 64;
    struct Slot {
        std::atomic<const PluginRegistration*> plugin{nullptr};
        std::string name;  // written before `plugin` is published
    };
    // One thread's counts (slot * Verdict::Count + verdict): only that
    // thread changes them (a plain 32-bit add in all but one of 2^32
    // counts), any thread reads them.
    struct Shard {
        std::thread::id thread;
        Shard* next = nullptr;
        WideCounts<std::uint32_t, kSlots * static_cast<int>(Verdict::Count)> counts;
    };
    // The slot of a plugin not seen before (or -1 beyond kSlots), and the
    // calling thread's shard when its cache names another VerdictCounts:
    // count() finds both without a call in the usual case.
    int addSlot(const PluginRegistration* plugin, int seen);
    Shard* shardOfThisThread();
    const std::uint64_t id_;  // never used by another VerdictCounts: the threads' shard caches name it
    Slot slots_[kSlots];
    std::atomic<int> used_{0};
    std::mutex addLock_;
    std::atomic<Shard*> shards_{nullptr};  // pushed under addLock_, read without it
    std::atomic<std::uint64_t> overflow_{0};  // visits of plugins beyond kSlots
};

// One plugin's visit of a packet, or the resume of a held packet.
struct TracedVisit {
    bool resume = false;  // a held packet let go on: verdict is how
    std::string plugin;
    std::string filter;
    ULONG rank = 0;
    ULONG cookie = 0;
    Verdict verdict = Verdict::Pass;
    StatusCode answer = 0;
    ULONG changed = 0;  // WalkChanged... bits
};

struct TracedPacket {
    std::uint64_t number = 0;
    ULONG direction = 0;        // PktDirectionSend or PktDirectionReceive
    std::string adapter;        // the lower adapter of the binding, or empty
    std::string injector;       // the plugin that injected it, or empty
    std::vector<std::uint8_t> frame;
    std::vector<TracedVisit> visits;
    ULONG fate = 0;             // WalkFate...; WalkFateHeld when never let go on
    std::string by;             // who decided the fate, when someone did
};

// "IP 10.0.0.1.1025 > 10.0.0.2.80: ..." and the rest of a record, as text
// lines or as one JSON object.
std::string traceText(const TracedPacket& packet);
std::string traceJson(const TracedPacket& packet);

// The replay's packet events give the walks their frame numbers, and the
// summary its verdicts per plugin.
class WalkWatch : public PacketEvents {
public:
    // Counts always; prints each record as text to `text` and as a JSON
    // line to `json`, each when not null.
    WalkWatch(std::FILE* text, std::FILE* json);
    ~WalkWatch() override;  // uninstalls
    WalkWatch(const WalkWatch&) = delete;
    WalkWatch& operator=(const WalkWatch&) = delete;

    // Sets DrvWalkObserver to this watch, and clears it. Only while no
    // packet moves.
    void install();
    void uninstall();

    // Prints only the first `packets` records of each direction (send,
    // receive), numbered by the order their walks begin; the verdicts are
    // still counted for all. 0: no limit. Before install().
    void limitPerDirection(std::uint64_t packets) { limit_ = packets; }

    // The frame the calling thread is about to deliver: walks it begins
    // until frameDone() take its number. Without it, walks are numbered in
    // the order they begin.
    void frameStarting(std::uint64_t number);
    void frameDone();

    // Only a trace numbers its walks by frame.
    bool wantsPackets() const override { return text_ != nullptr || json_ != nullptr; }
    void packetStarted(const PacketStart& packet) override { frameStarting(packet.number); }
    void packetDone(const PacketEnd&) override { frameDone(); }
    // "  verdicts per plugin:" and the counts.
    void printSummary() override;

    // Prints what is still open (held and never let go on) and stops.
    void finish();

    const VerdictCounts& counts() const { return counts_; }
    std::uint64_t packetsTraced() const { return traced_.load(); }

private:
    struct Open {
        TracedPacket packet;
        int holds = 0;     // hold visits told
        int heldEnds = 0;  // held ends told
        int resumes = 0;   // resumes told (one may come before its hold)
        bool ended = false;  // the final end told
        std::string holder;  // the plugin of the last hold
        bool shown = true;   // within the limit of its direction
    };
    static void Observe(PVOID context, const WalkEvent* event);
    static void CountVisit(PVOID context, const PluginRegistration* plugin, ULONG acted, ULONG changed);
    void observe(const WalkEvent& event);
    void begin(const WalkEvent& event);
    void emit(Open& open);

    std::FILE* text_;
    std::FILE* json_;
    WalkObserver observer_{};
    bool installed_ = false;
    VerdictCounts counts_;
    std::mutex lock_;
    std::map<PNDIS_PACKET, Open> open_;     // guarded by lock_
    std::uint64_t nextNumber_ = 1;          // guarded by lock_
    std::thread::id frameThread_;           // guarded by lock_
    std::optional<std::uint64_t> frame_;    // guarded by lock_
    std::uint64_t limit_ = 0;
    std::uint64_t begun_[4] = {};           // walks begun per direction; guarded by lock_
    std::atomic<std::uint64_t> traced_{0};
};

}  // namespace vokhost

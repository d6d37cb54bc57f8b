#include "replay.h"

#include <pcap/dlt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <platform/short_lock.h>

#include "adapter_spec.h"
#include "capture.h"
#include "scene.h"

// How it works. The input captures (the received one, then the sent one)
// are opened and checked against the adapter's medium before anything
// moves; the outputs are opened next, and
// sinks on every adapter (frames given to it to send) and on the protocol
// (frames it received) count the two outer edges and write the frames.
// Then the loop takes one record at a time: it waits for the record's time
// when pacing, tells the observer, indicates the frame on the adapter (or
// has the protocol send it) and tells the observer what reached the edges.
// The paths are synchronous unless a plugin holds a packet or a send
// pends, so the loop never waits per packet: only when the adapter or the
// protocol has no packet left (everything it has is still out) does it
// wait for some to come back. At the end it waits for what is still out,
// closes the outputs and prints the summary.
//
// The sinks outlive the loop (the adapters and the protocol keep them until
// the scene goes), so what they write to lives in a shared record that the
// loop closes: a frame that arrives later, at unbinding, is counted no more.

namespace vokhost {

namespace {

using Clock = std::chrono::steady_clock;

// The capture link type of frames on an adapter of `medium`, or -1: WAN
// adapters frame as Ethernet.
int linkTypeOf(NDIS_MEDIUM medium)
{
    switch (medium) {
    case NdisMedium802_3:
    case NdisMediumDix:
    case NdisMediumWan: return DLT_EN10MB;
    case NdisMedium802_5: return DLT_IEEE802;
    case NdisMediumFddi: return DLT_FDDI;
    default: return -1;
    }
}

// The medium presented above an adapter of `medium`: WAN lines are
// presented as Ethernet.
NDIS_MEDIUM presentedMedium(NDIS_MEDIUM medium) { return medium == NdisMediumWan ? NdisMedium802_3 : medium; }

// One output capture, written from the sinks.
struct Output {
    std::unique_ptr<capture::Writer> writer;
    int linkType = -1;
    std::uint64_t otherMedium = 0;  // frames of a medium the file's link type does not carry
};

// What the sinks count and write, shared with them.
struct Edges {
    std::atomic<std::uint64_t> reachedProtocol{0};
    std::atomic<std::uint64_t> reachedWire{0};
    // The time stamp written with each frame: the record being moved's, in
    // seconds and microseconds; and the record's captured and original
    // lengths: a frame of the captured length is written with the original
    // one, as the capture had it.
    std::atomic<std::int64_t> seconds{0};
    std::atomic<std::uint32_t> microseconds{0};
    std::atomic<std::uint32_t> recordLength{0};
    std::atomic<std::uint32_t> originalLength{0};
    platform::ShortLock lock;  // the outputs (sinks may run on the adapters' threads)
    Output wire, up;
    bool open = true;  // guarded by lock

    // A frame reached an edge: counted on `reached` and written to
    // `output`. The count changes only under the lock, so it takes no
    // atomic addition of its own; the loop reads it without the lock.
    void arrived(std::atomic<std::uint64_t>& reached, Output& output, bool fits, std::span<const UCHAR> frame)
    {
        std::lock_guard guard(lock);
        reached.store(reached.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (!open || output.writer == nullptr) return;
        if (!fits) {
            ++output.otherMedium;
            return;
        }
        const auto length = static_cast<std::uint32_t>(frame.size());
        const std::uint32_t original =
            length == recordLength.load(std::memory_order_relaxed) ? originalLength.load(std::memory_order_relaxed) : length;
        output.writer->write(frame, original, seconds.load(std::memory_order_relaxed),
                             microseconds.load(std::memory_order_relaxed));
    }
};

// A progress line on the terminal, rewritten in place at most a few times a
// second; nothing when the standard error is not a terminal.
class Progress {
public:
    Progress() : shown_(isatty(STDERR_FILENO) == 1) {}
    void tick(std::uint64_t packets, const capture::Reader& reader, Clock::time_point began)
    {
        if (!shown_ || (packets & 4095) != 0) return;
        const Clock::time_point now = Clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - began).count();
        std::fprintf(stderr, "\r  %llu packets, %.0f packets/s, %3.0f%% of the file ",
                     static_cast<unsigned long long>(packets), seconds > 0 ? packets / seconds : 0.0,
                     100 * reader.progress());
        drawn_ = true;
    }
    void clear()
    {
        if (drawn_) std::fprintf(stderr, "\r%60s\r", "");
        drawn_ = false;
    }

private:
    bool shown_;
    bool drawn_ = false;
    Clock::time_point last_{};
};

// Waits until `done` holds, polling, for at most `limit`; answers whether
// it held.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds limit)
{
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

constexpr std::chrono::milliseconds kReturnWait{5000};

struct Counts {
    std::uint64_t records = 0;
    std::uint64_t indicated = 0;  // taken by the adapter
    std::uint64_t sent = 0;       // taken by the protocol's send
    std::uint64_t refused = 0;    // not taken: no packet left, or the send failed at once
    std::uint64_t cutShort = 0;   // records captured shorter than the frame was
};

// One capture to move, in one direction.
struct Phase {
    const std::string& path;
    PacketDirection direction;
    std::unique_ptr<capture::Reader> reader;
};

class Replay {
public:
    Replay(const Options& options, world::Scene& scene, world::UpperProtocol* protocol, PacketEvents* observer)
        : options_(options), scene_(scene), protocol_(protocol), observer_(observer),
          edges_(std::make_shared<Edges>())
    {
        if (!options.replayFile.empty()) phases_.push_back({options.replayFile, PacketDirection::Receive, nullptr});
        if (!options.replaySendFile.empty())
            phases_.push_back({options.replaySendFile, PacketDirection::Send, nullptr});
    }

    int run()
    {
        int exit = open();
        for (Phase& phase : phases_)
            if (exit == ExitClean) exit = move(phase);
        if (adapter_ != nullptr) settle();
        const int closed = close();
        if (counts_.records != 0 || exit == ExitClean) summarize();
        return exit != ExitClean ? exit : closed;
    }

private:
    int open()
    {
        std::string error;
        if (!phases_.empty()) {
            adapter_ = replayAdapter(options_, scene_, &error);
            if (adapter_ == nullptr) return fail(error);
            upper_ = scene_.upperNameOf(*adapter_);
        }
        std::uint32_t snapshot = 0;
        for (Phase& phase : phases_) {
            const bool sending = phase.direction == PacketDirection::Send;
            if (sending && (protocol_ == nullptr || !protocol_->boundTo(upper_)))
                return fail("--replay-send: no protocol is bound above " + adapter_->name());
            phase.reader = capture::Reader::openFile(phase.path, &error);
            if (phase.reader == nullptr) return fail("capture refused: " + error);
            const NDIS_MEDIUM lower = adapter_->config().medium;
            if (phase.reader->linkType() != linkTypeOf(sending ? presentedMedium(lower) : lower)) {
                return fail("capture refused: " + phase.path + " has link type " + phase.reader->linkTypeName() +
                            ", which " + adapter_->name() + " (" + mediumName(lower) +
                            ") cannot carry: Ethernet (EN10MB) captures replay on 802.3, DIX and WAN adapters, "
                            "IEEE802 on 802.5, FDDI on FDDI");
            }
            snapshot = std::max(snapshot, phase.reader->snapshotLength());
        }
        // The outputs take the replay adapter's medium (or the first
        // adapter's) and the inputs' snapshot length.
        world::Adapter* reference = adapter_;
        if (reference == nullptr && !scene_.adapters().empty()) reference = scene_.adapters().front();
        const NDIS_MEDIUM medium = reference != nullptr ? reference->config().medium : NdisMedium802_3;
        if (snapshot == 0) snapshot = 262144;
        if (auto e = openOutput(options_.writeWire, linkTypeOf(medium), snapshot, &edges_->wire)) return fail(*e);
        if (auto e = openOutput(options_.writeUp, linkTypeOf(presentedMedium(medium)), snapshot, &edges_->up))
            return fail(*e);
        attachSinks();
        return ExitClean;
    }

    static std::optional<std::string> openOutput(const std::string& path, int linkType, std::uint32_t snapshot,
                                                 Output* output)
    {
        if (path.empty()) return std::nullopt;
        if (linkType < 0) return path + ": the adapter's medium has no capture link type";
        std::string error;
        output->writer = capture::Writer::open(path, linkType, snapshot, &error);
        output->linkType = linkType;
        if (output->writer == nullptr) return "cannot write the capture " + error;
        return std::nullopt;
    }

    void attachSinks()
    {
        std::shared_ptr<Edges> edges = edges_;
        for (world::Adapter* a : scene_.adapters()) {
            const bool fits = linkTypeOf(a->config().medium) == edges->wire.linkType;
            a->addSendSink([edges, fits](std::span<const UCHAR> frame) {
                edges->arrived(edges->reachedWire, edges->wire, fits, frame);
            });
        }
        if (protocol_ == nullptr) return;
        // Which virtual adapters carry frames the up capture's link type
        // fits. When all of them do (or none), the sink answers without
        // looking at the adapter's name: only a scene of mixed media
        // compares names per frame.
        std::vector<std::string> fitting;
        for (world::Adapter* a : scene_.adapters())
            if (linkTypeOf(presentedMedium(a->config().medium)) == edges->up.linkType)
                fitting.push_back(scene_.upperNameOf(*a));
        const bool writing = edges->up.writer != nullptr;
        if (!writing || fitting.empty() || fitting.size() == scene_.adapters().size()) {
            const bool fits = writing && !fitting.empty();
            protocol_->addReceiveSink([edges, fits](const std::string&, std::span<const UCHAR> frame) {
                edges->arrived(edges->reachedProtocol, edges->up, fits, frame);
            });
            return;
        }
        protocol_->addReceiveSink([edges, fitting](const std::string& adapter, std::span<const UCHAR> frame) {
            bool fits = false;
            for (const std::string& name : fitting) fits = fits || name == adapter;
            edges->arrived(edges->reachedProtocol, edges->up, fits, frame);
        });
    }

    int move(Phase& phase)
    {
        capture::Reader& reader = *phase.reader;
        const bool sending = phase.direction == PacketDirection::Send;
        const std::uint32_t snapshot = reader.snapshotLength();
        std::printf("replaying %s (%s, %s) %s %s%s\n", phase.path.c_str(), reader.linkTypeName().c_str(),
                    snapshot ? ("snapshot length " + std::to_string(snapshot)).c_str() : "no snapshot length",
                    sending ? "sent by the protocol to" : "indicated by", adapter_->name().c_str(),
                    options_.pace ? ", at the capture's pace" : "");
        std::fflush(stdout);
        Progress progress;
        PacketEvents* told = observer_ != nullptr && observer_->wantsPackets() ? observer_ : nullptr;
        capture::Record record;
        const Clock::time_point began = Clock::now();
        std::int64_t firstStamp = 0;
        while (reader.next(&record)) {
            // The stamp in microseconds is made only where it is needed:
            // pacing, and a stamp whose microseconds or sign are out of range.
            if (options_.pace) {
                const std::int64_t stamp = record.seconds * 1000000 + record.microseconds;
                if (record.number == 1) firstStamp = stamp;
                const auto due = began + std::chrono::microseconds(stamp - firstStamp);
                if (due > Clock::now()) std::this_thread::sleep_until(due);
            }
            // The stamp as whole seconds and the microseconds in them.
            std::int64_t second = record.seconds;
            std::uint32_t micro = record.microseconds;
            if (__builtin_expect(second < 0 || micro >= 1000000, 0)) {
                const std::int64_t stamp = record.seconds * 1000000 + record.microseconds;
                second = stamp / 1000000;
                micro = static_cast<std::uint32_t>(stamp % 1000000);
            }
            edges_->seconds.store(second, std::memory_order_relaxed);
            edges_->microseconds.store(micro, std::memory_order_relaxed);
            edges_->recordLength.store(static_cast<std::uint32_t>(record.bytes.size()), std::memory_order_relaxed);
            edges_->originalLength.store(record.originalLength, std::memory_order_relaxed);
            ++counts_.records;
            if (record.bytes.size() < record.originalLength) ++counts_.cutShort;
            std::uint64_t upBefore = 0, wireBefore = 0;
            if (told != nullptr) {
                upBefore = edges_->reachedProtocol.load(std::memory_order_relaxed);
                wireBefore = edges_->reachedWire.load(std::memory_order_relaxed);
                told->packetStarted({record.number, phase.direction, record.bytes, record.originalLength,
                                          record.seconds, record.microseconds, adapter_->name()});
            }
            const bool accepted = sending ? send(record) : indicate(record);
            if (told != nullptr) {
                const bool outstanding = sending ? protocol_->sendsOutstanding() != 0 : adapter_->packetsOut() != 0;
                told->packetDone(
                    {record.number, phase.direction, accepted,
                     static_cast<std::uint32_t>(edges_->reachedProtocol.load(std::memory_order_relaxed) - upBefore),
                     static_cast<std::uint32_t>(edges_->reachedWire.load(std::memory_order_relaxed) - wireBefore),
                     outstanding});
            }
            progress.tick(record.number, reader, began);
        }
        elapsed_ += Clock::now() - began;
        progress.clear();
        if (reader.damage()) {
            std::fprintf(stderr, "vokhost: %s is damaged at %s; the %llu record(s) before went through\n",
                         phase.path.c_str(), reader.damage()->c_str(),
                         static_cast<unsigned long long>(reader.records()));
            return ExitCapture;
        }
        return ExitClean;
    }

    bool indicate(const capture::Record& record)
    {
        // The adapter has no packet left only while all of them are out
        // (held by a plugin, or not yet given back): wait for them.
        if (!adapter_->indicate(record.bytes) &&
            !(waitFor([&] { return adapter_->packetsOut() == 0; }, kReturnWait) && adapter_->indicate(record.bytes))) {
            ++counts_.refused;
            return false;
        }
        ++counts_.indicated;
        return true;
    }

    bool send(const capture::Record& record)
    {
        frame_.assign(record.bytes.begin(), record.bytes.end());
        NDIS_STATUS status = protocol_->send(upper_, frame_);
        // No packet left: every one is out on a pending send.
        if (status == NDIS_STATUS_RESOURCES && protocol_->waitForSends()) status = protocol_->send(upper_, frame_);
        if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) {
            ++counts_.refused;
            return false;
        }
        ++counts_.sent;
        return true;
    }

    // Waits for the packets still out: held by a plugin, or sends pending.
    void settle()
    {
        if (!waitFor([&] { return adapter_->packetsOut() == 0; }, kReturnWait))
            std::printf("  %zu indicated packet(s) not given back after %lld s\n", adapter_->packetsOut(),
                        static_cast<long long>(kReturnWait.count() / 1000));
        if (protocol_ != nullptr && !protocol_->waitForSends())
            std::printf("  %zu send(s) not completed\n", protocol_->sendsOutstanding());
    }

    int close()
    {
        int exit = ExitClean;
        std::lock_guard guard(edges_->lock);
        edges_->open = false;
        for (Output* output : {&edges_->wire, &edges_->up}) {
            if (output->writer == nullptr) continue;
            if (auto error = output->writer->close()) {
                std::fprintf(stderr, "vokhost: %s\n", error->c_str());
                exit = ExitCapture;
            }
        }
        return exit;
    }

    void summarize()
    {
        std::printf("replay summary:\n");
        auto count = [](const char* label, std::uint64_t n) {
            std::printf("  %-36s %llu\n", label, static_cast<unsigned long long>(n));
        };
        count("records read", counts_.records);
        if (counts_.cutShort) count("  captured shorter than the frame", counts_.cutShort);
        count("indicated by the adapter", counts_.indicated);
        count("reached the protocol", edges_->reachedProtocol.load());
        count("sent by the protocol", counts_.sent);
        count("reached the wire", edges_->reachedWire.load());
        if (counts_.refused) count("not taken (no packet left, send failed)", counts_.refused);
        const double seconds = std::chrono::duration<double>(elapsed_).count();
        if (counts_.records != 0 && seconds > 0) {
            std::printf("  %-36s %.3f %s, %.0f ns per packet, %.0f packets/s\n", "time",
                        seconds < 1 ? seconds * 1000 : seconds, seconds < 1 ? "ms" : "s",
                        1e9 * seconds / counts_.records, counts_.records / seconds);
        }
        for (const auto& [output, name] : {std::pair<Output*, const char*>{&edges_->wire, "wire"}, {&edges_->up, "up"}}) {
            if (output->writer == nullptr) continue;
            std::printf("  %-36s %s (%llu frames)\n", (std::string("written (") + name + ")").c_str(),
                        output->writer->path().c_str(), static_cast<unsigned long long>(output->writer->records()));
            if (output->otherMedium)
                std::printf("  %-36s %llu\n", "  not written: another medium",
                            static_cast<unsigned long long>(output->otherMedium));
        }
        // The observer's section (verdicts per plugin).
        if (observer_ != nullptr) observer_->printSummary();
    }

    static int fail(const std::string& message)
    {
        std::fprintf(stderr, "vokhost: %s\n", message.c_str());
        return ExitCapture;
    }

    const Options& options_;
    world::Scene& scene_;
    world::UpperProtocol* protocol_;
    PacketEvents* observer_;
    std::shared_ptr<Edges> edges_;
    std::vector<Phase> phases_;
    world::Adapter* adapter_ = nullptr;
    std::string upper_;             // the virtual adapter above adapter_
    std::vector<UCHAR> frame_;      // the frame being sent (the protocol's send takes a vector)
    Counts counts_;
    Clock::duration elapsed_{};
};

}  // namespace

bool replayWanted(const Options& options)
{
    return !options.replayFile.empty() || !options.replaySendFile.empty() || !options.writeWire.empty() ||
           !options.writeUp.empty();
}

int replay(const Options& options, world::Scene& scene, world::UpperProtocol* protocol, PacketEvents* observer)
{
    return Replay(options, scene, protocol, observer).run();
}

}  // namespace vokhost

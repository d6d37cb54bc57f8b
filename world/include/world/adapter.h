// Emulated lower adapters: real miniports of one world miniport driver,
// started through the platform's NDIS. Each answers the information
// requests a real adapter of its medium answers, with configurable values,
// at once or pending (completed later from the adapter's own thread),
// indicates status on demand, and carries frames: what is sent to it is
// recorded byte for byte on its wire, and frames given to indicate() go up
// as packets or as a header plus a lookahead that may be shorter than the
// frame (the protocol then transfers the rest).
#pragma once
#include <nt/ndis.h>
#include <platform/short_lock.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <span>
#include <string>
#include <vector>

namespace world {

// How an adapter answers requests.
enum class Answer {
    Immediate,  // from inside the query or set handler
    Pending,    // pending, completed soon from the adapter's thread
    Held,       // pending until releaseHeld()
};

struct AdapterConfig {
    NDIS_MEDIUM medium = NdisMedium802_3;
    std::string deviceName;  // "\Device\..."; empty: one is made up
    std::array<UCHAR, 6> mac{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    ULONG lookahead = 0;       // 0: the medium's maximum frame size
    ULONG maxFrameSize = 0;    // 0: the medium's usual size
    ULONG maxTotalSize = 0;    // 0: frame size plus the medium's header
    ULONG linkSpeed = 1000000;  // in 100 bit/s units
    bool connected = true;
    NDIS_WAN_INFO wanInfo{1500, 1, 14, 4, 1, 0, {}, 0, 0};
    bool powerManagement = true;  // answers OID_PNP_CAPABILITIES
    NDIS_PNP_CAPABILITIES pnp{0, {NdisDeviceStateD3, NdisDeviceStateD3, NdisDeviceStateD3}};
    bool taskOffload = false;        // answers OID_TCP_TASK_OFFLOAD
    bool networkAddresses = true;    // accepts OID_GEN_NETWORK_LAYER_ADDRESSES
    // A faulty adapter: successful queries report this many bytes written
    // beyond what they wrote.
    ULONG overReportBytes = 0;
    Answer answers = Answer::Immediate;
    std::map<NDIS_OID, Answer> answerModes;  // per OID, overriding `answers`
    // What NDIS does with opens of this adapter.
    bool pendOpen = false;
    bool pendClose = false;
    NDIS_STATUS failOpen = NDIS_STATUS_SUCCESS;
    // Sends: answered at once, completed soon from the adapter's thread, or
    // held until completeHeldSends(); with this status (a failure fails them).
    Answer sends = Answer::Immediate;
    NDIS_STATUS sendStatus = NDIS_STATUS_SUCCESS;
    // Transfer-data requests: at once, or completed from the adapter's thread.
    Answer transfers = Answer::Immediate;
    // Frames sent are kept on the wire (off for benchmarks).
    bool recordWire = true;
};

// One frame the adapter was given to send.
struct SentFrame {
    std::vector<UCHAR> bytes;           // the packet's buffers in order
    std::vector<ULONG> bufferLengths;   // the length of each buffer
    ULONG flags;                        // the packet's Private.Flags
    NDIS_HANDLE link = nullptr;         // WAN miniports: the link it was sent on
};

// Called with each frame an adapter is given to send (its buffers in
// order, gathered), from the send handler at DISPATCH_LEVEL: it must not
// block.
using SendSink = std::function<void(std::span<const UCHAR> frame)>;

// How a frame goes up.
enum class Indication {
    Packet,           // NdisMIndicateReceivePacket, kept until returned
    PacketResources,  // the same, marked NDIS_STATUS_RESOURCES: copied at once
    Lookahead,        // header plus lookahead, then receive-complete
};
struct IndicateOptions {
    Indication how = Indication::Packet;
    ULONG lookahead = 0;       // Lookahead: data bytes in the lookahead; 0 or more than the frame: all
    std::vector<ULONG> cuts;   // Packet: frame offsets where a new buffer begins
};

// A query or set the adapter was given.
struct RequestSeen {
    bool set;
    NDIS_OID oid;
    ULONG length;
    std::vector<UCHAR> data;  // a set's buffer
    NDIS_STATUS status;       // what the adapter answered in the end
    bool pended;
};

// One miniport driver ("VokWorldNic") serves every emulated adapter; it
// lives while a MiniportDriver object does.
class MiniportDriver {
public:
    MiniportDriver();
    ~MiniportDriver();
    MiniportDriver(const MiniportDriver&) = delete;
    MiniportDriver& operator=(const MiniportDriver&) = delete;
    PDRIVER_OBJECT driver() const { return driver_; }

private:
    PDRIVER_OBJECT driver_ = nullptr;
};

class Adapter {
public:
    Adapter(MiniportDriver& driver, AdapterConfig config);
    ~Adapter();  // removes the adapter if it is still started
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Starts the adapter (NDIS initialises the miniport); answers the status.
    NDIS_STATUS start();
    // Unbinds every protocol from it and halts it.
    void remove();
    bool started() const { return handle_ != nullptr; }

    const std::string& name() const { return config_.deviceName; }
    const AdapterConfig& config() const { return config_; }
    NDIS_HANDLE handle() const { return handle_; }

    // The answer to one OID, replacing the default: status and bytes.
    void setAnswer(NDIS_OID oid, NDIS_STATUS status, std::vector<UCHAR> data = {});
    void setAnswerMode(NDIS_OID oid, Answer mode);
    void setAnswers(Answer mode);

    // Completes the held request, if any, from the adapter's thread and
    // waits for it. Answers whether one was held.
    bool releaseHeld();
    bool holding() const;
    // Waits until the adapter's thread has nothing left to do.
    void settle();

    std::vector<RequestSeen> requests() const;
    void clearRequests();

    // Status indications, each followed by a status-complete unless told
    // otherwise. From the calling thread at DISPATCH_LEVEL.
    void indicateStatus(NDIS_STATUS status, const void* buffer = nullptr, UINT size = 0, bool complete = true);
    void indicateStatusComplete();
    void mediaConnect();
    void mediaDisconnect();
    void resetStart();
    void resetEnd();
    struct LineUp {
        ULONG linkSpeed = 288;  // 100 bit/s units
        ULONG maximumTotalSize = 1500;
        USHORT sendWindow = 1;
        std::array<UCHAR, 6> remote{};
        std::array<UCHAR, 6> local{};
        USHORT protocolType = 0x0800;
        std::vector<UCHAR> protocolBuffer;
        std::string deviceName;
    };
    void wanLineUp(const LineUp& lineUp);
    void wanLineDown(const std::array<UCHAR, 6>& remote, const std::array<UCHAR, 6>& local);

    // Frames.
    std::vector<SentFrame> wire() const;
    void clearWire();
    std::size_t sendsHeld() const;
    // Completes the held sends (with sendStatus) from the calling thread.
    std::size_t completeHeldSends();
    // How later sends are answered (AdapterConfig::sends).
    void setSends(Answer mode);
    // Adds a sink that sees every frame sent to the adapter (a capture
    // file, a real interface). Add sinks before traffic starts.
    void addSendSink(SendSink sink);
    // Indicates one frame from the calling thread at DISPATCH_LEVEL; its
    // MAC header is the medium's (headerBytes). Answers false, the frame
    // dropped, when the adapter has no packet or buffer left for it (a
    // receive ring that is full), as a real adapter would.
    bool indicate(const std::vector<UCHAR>& frame, const IndicateOptions& options = {});
    bool indicate(std::span<const UCHAR> frame, const IndicateOptions& options = {});
    // A frame kept in a packet of its own and indicated again and again
    // (for benchmarks: nothing is allocated or copied per indication).
    // prepare answers whether the packet could be made; indicatePrepared
    // whether the packet came back by the time the indication returned.
    bool prepare(const std::vector<UCHAR>& frame);
    bool indicatePrepared();
    // WAN miniports (NdisMediumWan, not NDISWAN) carry frames by link: a
    // send names the link handle the adapter gave at the link's line-up
    // (wanMiniportLineUp) and is on the wire with it; wanIndicate sends one
    // frame up on the link whose context the line-up answered, from the
    // calling thread at DISPATCH_LEVEL, and answers the protocols' status.
    NDIS_STATUS wanIndicate(NDIS_HANDLE linkContext, const std::vector<UCHAR>& frame);
    bool wanMiniport() const;
    // Indicated packets not yet given back, and those given back so far.
    std::size_t packetsOut() const;
    std::size_t packetsReturned() const;

    // Handlers' entry points (public for the driver's handler table).
    NDIS_STATUS initialize(NDIS_HANDLE handle, PNDIS_MEDIUM media, UINT count, PUINT selected);
    void halt();
    NDIS_STATUS request(bool set, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed);
    NDIS_STATUS reset();
    NDIS_STATUS send(PNDIS_PACKET packet);
    // Sends held (Answer::Held) complete later like pending ones.
    NDIS_STATUS wanSend(NDIS_HANDLE link, PNDIS_WAN_PACKET packet);
    NDIS_STATUS transferData(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE receiveContext, UINT offset,
                             UINT count);
    void packetReturned(PNDIS_PACKET packet);

private:
    // A frame indicated as lookahead: the receive context of its indication,
    // kept for the transfers that may follow (the last kRecentFrames).
    struct LookaheadFrame {
        std::vector<UCHAR> bytes;
        UINT headerSize;
    };
    static constexpr std::size_t kRecentFrames = 64;
    // The memory of an indicated packet's buffers, one piece each, until
    // the packet comes back. A piece's bytes end where its allocation ends,
    // so that reading past a buffer's end is caught. The packet carries its
    // record in MiniportReserved; records and their pieces are kept for the
    // next indications, so a steady stream allocates only for a piece
    // larger than any before it. Each record keeps its packet and a buffer
    // descriptor per piece too, as a receive ring keeps its descriptors:
    // a kept buffer is aimed at its piece's bytes for each frame (they move
    // with the frame's length), so a steady stream allocates no descriptor.
    struct IndicatedPacket {
        std::vector<std::vector<UCHAR>> pieces;
        std::size_t used = 0;  // pieces in use
        PNDIS_PACKET packet = nullptr;       // from packetPool_, made at the record's first frame
        std::vector<PNDIS_BUFFER> buffers;   // from bufferPool_, one per piece made so far
        // Room for the next piece, `size` bytes ending at the allocation's end.
        PUCHAR place(std::size_t size);
    };
    // Indicates a packet made from a frame (its header size set, and its
    // status: resources when `resources`).
    bool indicateMade(PNDIS_PACKET packet, UINT headerSize, bool resources);
    IndicatedPacket* takeRecord();
    void giveRecord(IndicatedPacket* record, bool returned);
    struct Held {
        bool set;
        NDIS_OID oid;
        PVOID buffer;
        ULONG length;
        PULONG done;
        PULONG needed;
        std::size_t logIndex;
    };
    // The answer to a request, written into its buffer.
    bool makePools();
    // Unchains the buffers of a record's packet (the record keeps them) and
    // makes the packet as new for the record's next frame.
    static void emptyPacket(PNDIS_PACKET packet);
    // Frees the packets and buffers of the records not out (before the
    // pools go).
    void freeSparePackets();
    NDIS_STATUS answer(bool set, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed);
    void complete(const Held& held);
    void post(std::function<void()> job);
    void workerLoop();
    static void* workerMain(void* self);

    MiniportDriver& driver_;
    AdapterConfig config_;
    NDIS_HANDLE handle_ = nullptr;
    NDIS_HANDLE initHandle_ = nullptr;  // the MiniportAdapterHandle, from initialisation on
    mutable std::mutex lock_;
    std::map<NDIS_OID, std::pair<NDIS_STATUS, std::vector<UCHAR>>> answersByOid_;  // guarded by lock_
    std::vector<RequestSeen> log_;                                                  // guarded by lock_
    std::optional<Held> held_;                                                      // guarded by lock_
    ULONG packetFilter_ = 0;
    ULONG lookahead_ = 0;
    NDIS_DEVICE_POWER_STATE power_ = NdisDeviceStateD0;
    // The adapter's thread, started by the first job: adapters that answer
    // at once have none, so a scene may hold thousands.
    std::condition_variable wake_, idle_;
    std::deque<std::function<void()>> jobs_;  // guarded by lock_
    bool busy_ = false;                       // guarded by lock_
    bool stopping_ = false;                   // guarded by lock_
    bool workerStarted_ = false;              // guarded by lock_
    pthread_t worker_{};
    // Traffic.
    NDIS_HANDLE packetPool_ = nullptr;
    NDIS_HANDLE bufferPool_ = nullptr;
    std::vector<SentFrame> wire_;                                // guarded by lock_
    std::vector<PNDIS_PACKET> heldSends_;                        // guarded by lock_
    std::deque<std::unique_ptr<LookaheadFrame>> recentFrames_;   // guarded by lock_
    // The records of indicated packets, taken and given back once per packet
    // (from the thread that returns it): a lock of their own.
    mutable platform::ShortLock recordLock_;
    std::vector<std::unique_ptr<IndicatedPacket>> records_;     // every record made; guarded by recordLock_
    std::vector<IndicatedPacket*> spareRecords_;                 // guarded by recordLock_
    std::atomic<std::size_t> packetsOut_{0};                     // changed under recordLock_, read without it
    std::size_t returned_ = 0;                                   // guarded by recordLock_
    std::vector<SendSink> sendSinks_;  // set before traffic, read without the lock
    PNDIS_PACKET prepared_ = nullptr;  // returned packets of this one are kept, not freed
    std::vector<UCHAR> preparedFrame_;
    std::atomic<bool> preparedOut_{false};
    // Halted: a packet that comes back from now on gives its descriptors
    // back to the pools, as no frame will reuse them.
    std::atomic<bool> halted_{false};
};

// Bytes of the medium's MAC header, as the adapters count maximum total sizes.
ULONG headerBytes(NDIS_MEDIUM medium);
// The frame size an adapter of the medium has unless told otherwise.
ULONG usualFrameSize(NDIS_MEDIUM medium);
const char* mediumName(NDIS_MEDIUM medium);

}  // namespace world

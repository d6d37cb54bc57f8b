// An emulated upper protocol, shaped like TCP/IP: it binds to the adapters
// NDIS offers it (normally the virtual adapters of an intermediate driver)
// with a configurable medium array, issues queries and sets, sends frames,
// and records the completions, status indications and frames it receives.
// A frame indicated as a lookahead shorter than the frame is completed with
// a transfer-data request; indicated packets are returned at once or kept
// until returnPackets().
#pragma once
#include <nt/ndis.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace world {

struct UpperProtocolConfig {
    std::string name = "TCPIP";
    std::vector<NDIS_MEDIUM> media{NdisMedium802_3};
    // The bind handler answers pending and completes the bind from a
    // thread of its own.
    bool pendBinds = false;
    // Registers a ReceivePacketHandler (else packets arrive as lookahead).
    bool receivePackets = true;
    // Sends with NdisSendPackets (one packet at a time; every send is told
    // through the completion handler) instead of NdisSend.
    bool sendPackets = false;
    // Keeps indicated packets (answers 1) until returnPackets().
    bool keepPackets = false;
    // Transfers the data even when the lookahead holds all of it.
    bool alwaysTransfer = false;
    // Records what it receives (off for benchmarks).
    bool recordFrames = true;
    // A WAN protocol: its frames go by link (wanSend, and the WAN receive
    // and send-complete handlers) instead of in packets. One at a time: a
    // WAN receive names only its link, and goes to the first WAN protocol.
    bool wan = false;
    // Called with every status indication after it is recorded, inside the
    // indication: a protocol's answer written into the buffer (a WAN
    // protocol's link context in a line-up) reaches the indicating driver.
    std::function<void(NDIS_STATUS status, PVOID buffer, UINT size)> onStatus;
};

// Called with each frame the protocol receives, whole (header and data),
// with the name of the adapter it came from, inside the receive path at
// DISPATCH_LEVEL: it must not block.
using ReceiveSink = std::function<void(const std::string& adapter, std::span<const UCHAR> frame)>;

// One frame the protocol received.
struct Reception {
    std::vector<UCHAR> bytes;  // header and data
    bool asPacket = false;     // through the ReceivePacketHandler
    bool resources = false;    // marked NDIS_STATUS_RESOURCES
    bool transferred = false;  // completed by a transfer-data request
    bool transferPended = false;
};

struct StatusSeen {
    NDIS_STATUS status;
    std::vector<UCHAR> buffer;
};

// The result of one request.
struct RequestResult {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;  // final status
    bool pended = false;                       // NdisRequest answered pending
    std::vector<UCHAR> data;                   // a query's answer (bytes written)
    ULONG bytesDone = 0;                       // written or read
    ULONG bytesNeeded = 0;
};

class UpperProtocol {
public:
    explicit UpperProtocol(UpperProtocolConfig config = {});
    ~UpperProtocol();  // deregisters; the protocol must be unbound by then
    UpperProtocol(const UpperProtocol&) = delete;
    UpperProtocol& operator=(const UpperProtocol&) = delete;

    const UpperProtocolConfig& config() const { return config_; }
    NDIS_HANDLE handle() const { return handle_; }
    NDIS_STATUS registrationStatus() const { return registration_; }

    // What the bind handler did, one entry per bind offered.
    struct BindResult {
        std::string adapter;
        NDIS_STATUS status;       // the bind's final status
        NDIS_STATUS openStatus;   // NdisOpenAdapter's (final) status
        bool openPended;
        UINT selectedMediumIndex;
        std::string configurationPath;
    };
    std::vector<BindResult> binds() const;
    // Adapters it is bound to now.
    std::vector<std::string> boundAdapters() const;
    bool boundTo(const std::string& adapter) const;
    NDIS_MEDIUM mediumOf(const std::string& adapter) const;

    // Requests on the binding to `adapter`; a pended one is waited for.
    RequestResult query(const std::string& adapter, NDIS_OID oid, ULONG length);
    RequestResult set(const std::string& adapter, NDIS_OID oid, const std::vector<UCHAR>& data);
    // Requests completed through the request-complete handler, in order.
    std::size_t asyncCompletions() const;

    // Sends one frame on the binding to `adapter` from DISPATCH_LEVEL, its
    // buffers cut at the frame offsets `cuts`; with `scatter` each piece has
    // memory of its own (else the pieces are adjacent). Answers NdisSend's
    // status (pending with sendPackets); a pending send completes later
    // (waitForSends).
    NDIS_STATUS send(const std::string& adapter, const std::vector<UCHAR>& frame, const std::vector<ULONG>& cuts = {},
                     bool scatter = false);
    // Final statuses of the sends so far, in the order they finished, and
    // sends not yet finished.
    std::vector<NDIS_STATUS> sendResults() const;
    std::size_t sendsOutstanding() const;
    // Waits (up to 10 s) until every send has finished.
    bool waitForSends() const;
    void clearSendResults();

    // Adds a sink that sees every frame received on any binding (a capture
    // file, a TAP device). Add sinks before traffic starts.
    void addReceiveSink(ReceiveSink sink);
    std::vector<Reception> received(const std::string& adapter) const;
    std::size_t receiveCompletes(const std::string& adapter) const;
    void clearReceived();
    // Returns the kept packets; answers how many. The unbind of a binding
    // returns what the protocol keeps of it.
    std::size_t returnPackets() { return returnPackets(nullptr); }
    std::size_t packetsKept() const;
    // Transfers still pending.
    std::size_t transfersOutstanding() const;

    // WAN sends: one frame on link `link` of the binding to `adapter`;
    // answers NdisWanSend's status. A pending one completes later
    // (waitForSends); final statuses in wanSendResults, in order.
    NDIS_STATUS wanSend(const std::string& adapter, NDIS_HANDLE link, const std::vector<UCHAR>& frame);
    std::vector<NDIS_STATUS> wanSendResults() const;
    struct WanReception {
        NDIS_HANDLE link;  // the context the protocol gave the link
        std::vector<UCHAR> bytes;
    };
    std::vector<WanReception> wanReceived() const;

    std::vector<StatusSeen> statuses(const std::string& adapter) const;
    std::size_t statusCompletes(const std::string& adapter) const;
    void clearStatuses();

    // Handlers' entry points.
    struct Binding;
    void bindAdapter(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName, PVOID section);
    void unbindAdapter(PNDIS_STATUS status, Binding* binding, NDIS_HANDLE unbindContext);
    void statusIndicated(Binding* binding, NDIS_STATUS status, PVOID buffer, UINT size);
    void statusCompleted(Binding* binding);
    void sendCompleted(PNDIS_PACKET packet, NDIS_STATUS status);
    INT receivePacket(Binding* binding, PNDIS_PACKET packet);
    void receiveLookahead(Binding* binding, NDIS_HANDLE context, PVOID header, UINT headerSize, PVOID lookahead,
                          UINT lookaheadSize, UINT packetSize);
    void transferCompleted(PNDIS_PACKET packet, NDIS_STATUS status, UINT bytes, bool pended);
    void receiveCompleted(Binding* binding);
    void wanSendCompleted(PNDIS_WAN_PACKET packet, NDIS_STATUS status);
    void wanReceive(NDIS_HANDLE link, PUCHAR frame, ULONG size);

private:
    struct Outstanding;
    struct WanOutstanding;
    void finishSend(PNDIS_PACKET packet, NDIS_STATUS status);
    void freePacket(PNDIS_PACKET packet);
    void deliver(const Binding* binding, std::span<const UCHAR> frame) const;
    std::size_t returnPackets(const Binding* only);  // null: every binding's
    RequestResult issue(const std::string& adapter, bool set, NDIS_OID oid, std::vector<UCHAR> buffer);
    Binding* find(const std::string& adapter) const;

    UpperProtocolConfig config_;
    NDIS_HANDLE handle_ = nullptr;
    NDIS_STATUS registration_ = NDIS_STATUS_FAILURE;
    std::u16string nameText_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Binding>> bindings_;  // guarded by lock_
    std::vector<std::unique_ptr<Binding>> unbound_;   // guarded by lock_; freed with the protocol
    std::vector<BindResult> binds_;                   // guarded by lock_
    std::size_t asyncCompletions_ = 0;                // guarded by lock_
    NDIS_HANDLE packetPool_ = nullptr;
    NDIS_HANDLE bufferPool_ = nullptr;
    std::map<PNDIS_PACKET, std::unique_ptr<Outstanding>> outstanding_;  // sends and transfers; guarded by lock_
    std::vector<NDIS_STATUS> sendResults_;                              // guarded by lock_
    std::map<PNDIS_WAN_PACKET, std::unique_ptr<WanOutstanding>> wanOutstanding_;  // guarded by lock_
    std::vector<NDIS_STATUS> wanSendResults_;                                     // guarded by lock_
    std::vector<WanReception> wanReceived_;                                       // guarded by lock_
    std::vector<std::pair<PNDIS_PACKET, Binding*>> kept_;               // guarded by lock_
    mutable std::condition_variable sendsDone_;
    std::vector<ReceiveSink> receiveSinks_;  // set before traffic, read without the lock
};

}  // namespace world

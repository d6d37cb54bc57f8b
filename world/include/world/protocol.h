// An emulated upper protocol, shaped like TCP/IP: it binds to the adapters
// NDIS offers it (normally the virtual adapters of an intermediate driver)
// with a configurable medium array, issues queries and sets, and records
// the completions and status indications it receives.
#pragma once
#include <nt/ndis.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace world {

struct UpperProtocolConfig {
    std::string name = "TCPIP";
    std::vector<NDIS_MEDIUM> media{NdisMedium802_3};
    // The bind handler answers pending and completes the bind from a
    // thread of its own.
    bool pendBinds = false;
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

    std::vector<StatusSeen> statuses(const std::string& adapter) const;
    std::size_t statusCompletes(const std::string& adapter) const;
    void clearStatuses();

    // Handlers' entry points.
    struct Binding;
    void bindAdapter(PNDIS_STATUS status, NDIS_HANDLE bindContext, PNDIS_STRING deviceName, PVOID section);
    void unbindAdapter(PNDIS_STATUS status, Binding* binding, NDIS_HANDLE unbindContext);
    void statusIndicated(Binding* binding, NDIS_STATUS status, PVOID buffer, UINT size);
    void statusCompleted(Binding* binding);

private:
    RequestResult issue(const std::string& adapter, bool set, NDIS_OID oid, std::vector<UCHAR> buffer);
    Binding* find(const std::string& adapter) const;

    UpperProtocolConfig config_;
    NDIS_HANDLE handle_ = nullptr;
    NDIS_STATUS registration_ = NDIS_STATUS_FAILURE;
    std::u16string nameText_;
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Binding>> bindings_;  // guarded by lock_
    std::vector<BindResult> binds_;                   // guarded by lock_
    std::size_t asyncCompletions_ = 0;                // guarded by lock_
};

}  // namespace world

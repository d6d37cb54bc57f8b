// Host-side control of NDIS binding: starting and removing the adapters of
// ordinary miniport drivers, offering adapters to protocols, unbinding, and
// the knobs that make NDIS answer the way a test needs (pending opens and
// closes, failed opens, deferred or failed virtual-adapter instances), with
// the records a scene reports from.
//
// Binding follows the registry as NDIS 5 does: a protocol is bound to the
// adapters its service key's "Linkage\Bind" (REG_MULTI_SZ of device names)
// lists, in that order, and its bind handler gets as SystemSpecific1 the
// protocol configuration path
//   \Registry\Machine\System\CurrentControlSet\Services\<adapter>\Parameters\<protocol>
// where <adapter> is the device name without its "\Device\" prefix.
//
// Every routine here runs at PASSIVE_LEVEL on a host thread, outside any
// driver's code.
#pragma once
#include <nt/ndis.h>

#include <string>
#include <vector>

namespace platform::ndis {

// The configuration path NDIS gives protocol `protocol` binding to `deviceName`.
std::string protocolConfigurationPath(const std::string& deviceName, const std::string& protocol);

// Starts an adapter of the ordinary miniport driver that `driver` registered
// (NdisMRegisterMiniport): NDIS calls its initialize handler with every
// medium it knows. `hostContext` is for the miniport's own use
// (adapterHostContext). Answers the initialisation status; on success
// *adapter is the adapter's MiniportAdapterHandle. A name already in use is
// NDIS_STATUS_FAILURE.
NDIS_STATUS addAdapter(PDRIVER_OBJECT driver, const std::string& deviceName, void* hostContext,
                       NDIS_HANDLE* adapter);
// Removes an adapter as a surprise-free device removal does: unbinds every
// protocol bound to it, then halts it. Virtual adapters too.
void removeAdapter(NDIS_HANDLE adapter);
// The hostContext given to addAdapter, for any MiniportAdapterHandle of an
// ordinary adapter (null otherwise).
void* adapterHostContext(NDIS_HANDLE miniportAdapterHandle);

// Offers every running adapter to every protocol bound to it that has not
// been offered that adapter yet, again and again until no new bind is made
// (so the protocols above a virtual adapter created by a bind are bound in
// the same call). Bind handlers run in the calling thread; a pended bind is
// waited for. Answers the number of binds made.
std::size_t bindAll();
// Unbinds every protocol from every ordinary adapter (virtual adapters go
// with their intermediate driver's unbinds), then from every adapter left.
void unbindAll();
// Unbinds one protocol from one adapter; FALSE when it has no binding there.
bool unbind(const std::string& protocol, const std::string& deviceName);
// Waits until NDIS's own thread has delivered every pending completion.
void waitForIdle();

// PnP events as NDIS delivers them, from the calling thread at
// PASSIVE_LEVEL: a set-power event with `state` to every protocol bound to
// adapter `deviceName` (answers how many were told), and a reconfigure
// event, tied to no binding, to protocol `protocol` (FALSE when it is not
// registered).
std::size_t setPower(const std::string& deviceName, NDIS_DEVICE_POWER_STATE state);
bool reconfigure(const std::string& protocol);

// ---- Behaviour ----------------------------------------------------------------
// What NDIS does with the opens of one adapter, by device name (also for
// virtual adapters that do not exist yet).
struct OpenBehaviour {
    bool pendOpen = false;   // NdisOpenAdapter answers pending; completes in NDIS's thread
    bool pendClose = false;  // NdisCloseAdapter likewise
    NDIS_STATUS failOpen = NDIS_STATUS_SUCCESS;  // else the open fails with this status
};
void setOpenBehaviour(const std::string& deviceName, const OpenBehaviour& behaviour);

// Virtual adapters: the media offered to the initialize handler of the
// instance `instanceName` (default: every medium NDIS knows, in order).
void setInstanceMedia(const std::string& instanceName, const std::vector<NDIS_MEDIUM>& media);
// While deferred, NdisIMInitializeDeviceInstanceEx only records the
// instance; startDeferredInstances runs the initialisations.
void deferInstanceInitialization(bool defer);
void startDeferredInstances();
// NdisIMCancelInitializeDeviceInstance finds a deferred initialisation
// already begun, as when NDIS starts it at the moment the driver cancels:
// the cancel fails and NDIS's worker thread runs the initialisation.
void cancelInstancesTooLate(bool tooLate);
// The next NdisIMInitializeDeviceInstanceEx fails with `status`.
void failNextInstance(NDIS_STATUS status);
// Clears every behaviour setting above.
void resetBehaviour();

// ---- Records ------------------------------------------------------------------
enum class AdapterState { Deferred, Initializing, Running, Halting };
struct AdapterInfo {
    NDIS_HANDLE handle;
    std::string name;
    bool isVirtual;
    PDRIVER_OBJECT driver;
    AdapterState state;
    NDIS_MEDIUM medium;       // as chosen at initialisation
    NDIS_HANDLE context;      // from NdisMSetAttributes(Ex)
    ULONG attributeFlags;
    NDIS_HANDLE deviceContext;  // virtual adapters
    std::vector<NDIS_MEDIUM> offeredMedia;
};
std::vector<AdapterInfo> adapters();

enum class OpenState { Opening, Open, Closing };
struct OpenInfo {
    NDIS_HANDLE handle;  // the NdisBindingHandle
    std::string protocol;
    std::string adapter;
    OpenState state;
    NDIS_HANDLE bindingContext;
    NDIS_MEDIUM medium;
};
std::vector<OpenInfo> opens();

// Every bind offered since the last reset of the records, in order.
struct BindRecord {
    std::string protocol;
    std::string adapter;
    std::string configurationPath;
    NDIS_STATUS status;  // the bind handler's final status
};
std::vector<BindRecord> bindRecords();
// Initialisations of virtual adapters, in order.
struct InstanceRecord {
    std::string name;
    NDIS_STATUS status;
    NDIS_STATUS openErrorStatus;
    NDIS_MEDIUM medium;  // when status is success
};
std::vector<InstanceRecord> instanceRecords();
void clearRecords();

}  // namespace platform::ndis

// NDIS binding, protocol side: opening and closing adapters, offering
// adapters to bind handlers and taking them away through unbind handlers,
// and the protocol configuration a bind handler reads.
//
// A bind offers one adapter to one protocol: the bind handler runs at
// PASSIVE_LEVEL in the host's thread and either answers at once or pends
// and calls NdisCompleteBindAdapter later (possibly before it has even
// returned). An unbind is offered per open binding and finishes the same
// way; when it is done the protocol must have closed that binding. Opens and
// closes that pend complete in NDIS's own thread at DISPATCH_LEVEL.
#include "callout.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"
#include "ndis_internal.h"
#include "registry_hive.h"

#include <nt/ndis_bind.h>
#include <platform/ndis_world.h>
#include <platform/verifier.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

using platform::detail::AtDispatch;
using platform::detail::CallOut;
using platform::detail::DriverScope;
using platform::detail::NdisAdapter;
using platform::detail::NdisHandlerContext;
using platform::detail::NdisOpen;
using platform::detail::NdisProtocol;
using platform::detail::bindState;
using platform::detail::nameKey;
using platform::detail::toU16;
using platform::detail::toUtf8;
using platform::ndis::AdapterState;
using platform::ndis::OpenState;

namespace {

// Used for two separate waits: finishHandler waits this long for a pended handler, and unbindOpen
// then starts a fresh deadline of the same length for the close, so one unbind may use it twice in
// a row.
constexpr auto kHandlerWait = std::chrono::seconds(30);

// Unlinks the pointer but does not free what it points to. An item that is not in the list leaves
// the list unchanged.
template <typename T>
void eraseOne(std::vector<T*>& v, const T* item)
{
    v.erase(std::remove(v.begin(), v.end(), item), v.end());
}

// What NDIS keeps of a protocol registration while it calls the protocol.
struct ProtocolCopy {
    // Serves as the registration's identity. The other fields are copies, so a handler can be
    // called without holding the registry lock.
    NDIS_HANDLE handle;
    std::u16string name;
    PDRIVER_OBJECT driver;
    NDIS40_PROTOCOL_CHARACTERISTICS chars;
};

// Compares addresses before reading anything through the handle, so a handle that is no longer
// registered gives false and leaves `out` untouched.
bool protocolCopy(NDIS_HANDLE handle, ProtocolCopy* out)
{
    auto& r = platform::detail::ndisRegistry();
    std::lock_guard guard(r.lock);
    for (NdisProtocol* p : r.protocols) {
        if (p == handle) {
            *out = {p, p->name, p->driver, p->characteristics};
            return true;
        }
    }
    return false;
}

// Takes a snapshot, so bindAll can walk it while bind handlers register or remove protocols. An
// entry may be out of date by the time it is used, which is why bindAll looks it up again with
// protocolCopy.
std::vector<ProtocolCopy> protocolCopies()
{
    auto& r = platform::detail::ndisRegistry();
    std::lock_guard guard(r.lock);
    std::vector<ProtocolCopy> out;
    for (NdisProtocol* p : r.protocols) out.push_back({p, p->name, p->driver, p->characteristics});
    return out;
}

// Frees an open's record. Caller holds the bind lock.
void dropOpenLocked(NdisOpen* o)
{
    auto& s = bindState();
    // The record leaves the adapter's list, the global list and the handle table before it is
    // deleted, so lookups under the lock cannot find it afterwards. Callers that still have to
    // call the protocol copy its handler, context and driver out first.
    if (o->adapter != nullptr) eraseOne(o->adapter->opens, o);
    eraseOne(s.opens, o);
    if (s.openHandles.find(o) != nullptr) s.openHandles.erase(o);
    delete o;
}

// The device names a protocol's "Linkage\Bind" lists.
std::vector<std::u16string> linkageBind(const std::u16string& protocol)
{
    using namespace platform::registry::detail;
    Hive& h = hive();
    std::lock_guard guard(h.lock);
    // A protocol without a Linkage key gets an empty list, and bindAll then offers it nothing.
    OpenResult r = openPath(h.root, nullptr,
                            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + protocol + u"\\Linkage",
                            OpenOptions{});
    std::vector<std::u16string> names;
    if (r.status != STATUS_SUCCESS) return names;
    const ValueEntry* v = r.key->findValue(u"Bind");
    if (v == nullptr || (v->type != REG_MULTI_SZ && v->type != REG_SZ)) return names;
    std::u16string current;
    // Each pair of bytes is one little-endian character, and an odd last byte is dropped: with 5
    // bytes the loop reads pairs at 0 and 2 and stops at 4.
    for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
        const char16_t c = static_cast<char16_t>(v->data[i] | (v->data[i + 1] << 8));
        if (c == 0) {
            // Empty strings are skipped, so the extra terminator that ends a multi-string adds no
            // name.
            if (!current.empty()) names.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // Data that ends without a terminator still yields its last name.
    if (!current.empty()) names.push_back(current);
    return names;
}

// Waits for the bind or unbind `hc` to be completed, when it pended.
NDIS_STATUS finishHandler(NdisHandlerContext* hc, NDIS_STATUS answer, const char* routine)
{
    // The same lock guards the completion flag in completeHandler, so a completion from another
    // thread is seen either here or by the wait below.
    std::unique_lock guard(hc->lock);
    // An immediate answer stands as it is. The status passed to a completion call that came with
    // it is not used.
    if (answer != NDIS_STATUS_PENDING) {
        if (hc->completed) platform::verifier::report(routine, "completed a request it did not answer pending");
        return answer;
    }
    hc->pended = true;
    // The predicate is tested before sleeping, so a completion that arrived before the handler
    // returned ends the wait at once.
    if (!hc->done.wait_for(guard, kHandlerWait, [hc] { return hc->completed; })) {
        platform::verifier::report(routine, "answered pending and never completed");
        // The callers free the context after this. A completion that comes later no longer finds
        // it in the list and is reported by completeHandler.
        return NDIS_STATUS_FAILURE;
    }
    return hc->status;
}

// Shared by the bind and unbind completion calls. It stores the status and wakes finishHandler,
// which is waiting in the host's thread.
void completeHandler(NDIS_HANDLE context, NDIS_STATUS status, bool unbind, const char* routine)
{
    auto* hc = static_cast<NdisHandlerContext*>(context);
    {
        std::lock_guard guard(bindState().lock);
        const auto& all = bindState().contexts;
        // The pointer comes from the protocol, so it is looked up by address first, and `unbind`
        // is read only once the context has been found. This also catches a bind context passed to
        // the unbind completion and the reverse.
        if (std::find(all.begin(), all.end(), hc) == all.end() || hc->unbind != unbind) {
            platform::verifier::report(routine, unbind ? "not the context of an unbind in progress"
                                                       : "not the context of a bind in progress");
            return;
        }
    }
    std::lock_guard guard(hc->lock);
    // The first completion wins; a second one is reported and does not change the stored status.
    if (hc->completed) {
        platform::verifier::report(routine, "completed twice");
        return;
    }
    // The flag and status are set under the lock the waiter holds while testing, so the wakeup
    // cannot fall between its test and its sleep.
    hc->completed = true;
    hc->status = status;
    hc->done.notify_all();
}

// The context must be in the list before the handler is called, because the protocol may complete
// it from inside that call.
NdisHandlerContext* newContext(bool unbind)
{
    auto* hc = new NdisHandlerContext;
    hc->unbind = unbind;
    std::lock_guard guard(bindState().lock);
    bindState().contexts.push_back(hc);
    return hc;
}

// Called once finishHandler has returned. The context leaves the list before it is deleted, so
// that completeHandler's lookup does not match a freed one.
void freeContext(NdisHandlerContext* hc)
{
    {
        std::lock_guard guard(bindState().lock);
        eraseOne(bindState().contexts, hc);
    }
    delete hc;
}

// Holds a string together with a UNICODE_STRING that points into it. The object must stay in place
// and outlive the call that uses it, because a copy's Buffer would still point into the original.
struct CountedString {
    std::u16string text;
    UNICODE_STRING string;
    explicit CountedString(std::u16string t) : text(std::move(t))
    {
        // Length leaves out the terminator and MaximumLength includes it: for "AB" the text holds
        // 3 characters, giving 4 and 6 bytes. Buffer is taken after the push_back, which may move
        // the characters.
        text.push_back(u'\0');
        string.Length = static_cast<USHORT>((text.size() - 1) * sizeof(WCHAR));
        string.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        string.Buffer = text.data();
    }
};

// Offers adapter `adapterName` to protocol `p`.
void bindOne(const ProtocolCopy& p, const std::u16string& adapterName)
{
    const std::string path = platform::ndis::protocolConfigurationPath(toUtf8(adapterName), toUtf8(p.name));
    CountedString device(adapterName);
    CountedString section(toU16(path));
    NdisHandlerContext* hc = newContext(false);
    // Stands as the result if the handler returns without writing a status.
    NDIS_STATUS answer = NDIS_STATUS_FAILURE;
    {
        // The bind lock is not held here, because the handler normally calls NdisOpenAdapter,
        // which takes it. The call-out scope ends before the wait for a pended answer begins.
        CallOut call("ProtocolBindAdapter", p.driver, PASSIVE_LEVEL);
        p.chars.BindAdapterHandler(&answer, hc, &device.string, &section.string, nullptr);
    }
    const NDIS_STATUS status = finishHandler(hc, answer, "ProtocolBindAdapter");
    freeContext(hc);
    std::lock_guard guard(bindState().lock);
    // Each attempt is recorded with its final status, failures and timeouts included.
    bindState().binds.push_back({toUtf8(p.name), toUtf8(adapterName), path, status});
}

// Deletes a close's record and tells its protocol, in NDIS's thread.
void completeCloseLater(NdisOpen* o)
{
    // The caller must not touch the open after this, since the posted work deletes it.
    platform::detail::ndisPost([o] {
        CLOSE_ADAPTER_COMPLETE_HANDLER handler;
        NDIS_HANDLE context;
        PDRIVER_OBJECT driver;
        // Indications under way finish before the record goes.
        for (;;) {
            {
                // The count is tested and the record dropped under one hold of the lock. The lock
                // is released before each yield, so that threads needing it can make progress.
                std::lock_guard guard(bindState().lock);
                if (o->activeCalls.total() == 0) {
                    // Copied before dropOpenLocked frees the record they are read from.
                    handler = o->chars.Ndis30Chars.CloseAdapterCompleteHandler;
                    context = o->bindingContext;
                    driver = o->protocolDriver;
                    dropOpenLocked(o);
                    break;
                }
            }
            std::this_thread::yield();
        }
        // The record is already gone here, so a protocol without a completion handler still gets
        // its binding closed and merely hears nothing of it.
        if (handler == nullptr) return;
        CallOut call("ProtocolCloseAdapterComplete", driver, DISPATCH_LEVEL);
        handler(context, NDIS_STATUS_SUCCESS);
    });
}

}  // namespace

namespace platform::detail {

// Makes completeCloseLater, which is local to this file, callable from outside it. The
// openWorkEnded functions use it when the last piece of work lets a waiting close go on.
void finishDeferredClose(NdisOpen* open) { completeCloseLater(open); }

// Ends one piece of work counted by a plain integer, chosen by the member pointer. Lowering the
// count and asking whether a waiting close may finish happen under one hold of the lock. The open
// may be freed once the close is posted, so nothing reads it after that.
void openWorkEnded(NdisOpen* o, int NdisOpen::*count)
{
    bool close;
    {
        std::lock_guard guard(bindState().lock);
        --(o->*count);
        close = closeMayFinishLocked(o);
    }
    if (close) finishDeferredClose(o);
}

// Does the same for striped counts, which are lowered on one of two paths: quickly when no close
// is waiting, or under the bind lock when one is.
void openWorkEnded(NdisOpen* o, StripedCount NdisOpen::*count)
{
    {
        BindReader reader;
        // NdisCloseAdapter sets this flag when it finds work outstanding. While it is clear no
        // close depends on the count, so lowering one stripe is enough and the check for a waiting
        // close can be skipped.
        if (__builtin_expect(!o->closeWaits, 1)) {
            (o->*count).add(reader.stripe(), -1);
            return;
        }
    }
    bool close;
    {
        // The reader has gone out of scope before the lock is taken. The count has not been
        // lowered yet on this path, so it is lowered exactly once.
        std::lock_guard guard(bindState().lock);
        (o->*count).add(-1);
        close = closeMayFinishLocked(o);
    }
    if (close) finishDeferredClose(o);
}

// Takes one binding away and returns when its record is gone. Call it without the bind lock, which
// it takes itself in short holds. The pointer may already be stale, so it goes through liveOpen
// each time before it is used.
void unbindOpen(NdisOpen* o)
{
    NDIS_HANDLE context;
    PDRIVER_OBJECT driver;
    UNBIND_HANDLER handler;
    std::string what;
    {
        std::lock_guard guard(bindState().lock);
        if (liveOpen(o) == nullptr || o->unbinding) return;
        // Marks the binding so that unbindAll and unbind pass over it. unbindAll relies on this to
        // make progress while the record still exists.
        o->unbinding = true;
        context = o->bindingContext;
        driver = o->protocolDriver;
        handler = o->chars.UnbindAdapterHandler;
        // The text is built while the record is known to exist, because the reports below may be
        // made when it has already been freed.
        what = "protocol \"" + toUtf8(o->protocolName) + "\" on " + toUtf8(o->adapter->name);
    }
    if (handler == nullptr) {
        platform::verifier::report("NdisUnbind", what + ": the protocol has no unbind handler");
    } else {
        NdisHandlerContext* hc = newContext(true);
        NDIS_STATUS answer = NDIS_STATUS_FAILURE;
        {
            // No lock is held across the handler, since the protocol is expected to call
            // NdisCloseAdapter from it, and that takes the bind lock.
            CallOut call("ProtocolUnbindAdapter", driver, PASSIVE_LEVEL);
            handler(&answer, context, hc);
        }
        // The returned status is dropped: what counts below is whether the binding has
        // disappeared.
        finishHandler(hc, answer, "ProtocolUnbindAdapter");
        freeContext(hc);
    }
    // A close the protocol pended completes in NDIS's thread.
    const auto deadline = std::chrono::steady_clock::now() + kHandlerWait;
    // A missing handler has been reported above, so this keeps the loop from reporting the same
    // binding a second time.
    bool reported = handler == nullptr;
    for (;;) {
        {
            std::lock_guard guard(bindState().lock);
            if (liveOpen(o) == nullptr) return;
            // A binding still Open after the unbind is reported at once, while one that is Closing
            // has until the deadline. After the report the loop goes on until calls, requests and
            // transfers have drained, and this last wait has no time limit.
            if (reported || o->state != OpenState::Closing || std::chrono::steady_clock::now() > deadline) {
                if (!reported) {
                    platform::verifier::report("ProtocolUnbindAdapter",
                                               what + ": the unbind finished without closing the binding");
                    reported = true;
                }
                // Nothing will close it now: NDIS takes the binding away.
                if (o->activeCalls.total() == 0 && o->outstandingRequests == 0 && o->pendingTransfers.total() == 0) {
                    dropOpenLocked(o);
                    return;
                }
            }
        }
        // Sleeps with the lock released, so that the thread finishing the close can take it.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace platform::detail

// ---- Open and close --------------------------------------------------------------

extern "C" void NTAPI NdisOpenAdapter(PNDIS_STATUS status, PNDIS_STATUS openErrorStatus, PNDIS_HANDLE bindingHandle,
                                      PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray, UINT mediumArraySize,
                                      NDIS_HANDLE protocolHandle, NDIS_HANDLE bindingContext,
                                      PNDIS_STRING adapterName, UINT, PSTRING)
{
    *status = NDIS_STATUS_FAILURE;
    *openErrorStatus = NDIS_STATUS_SUCCESS;
    *bindingHandle = nullptr;
    // The outputs already hold a failure and a null handle, so an early return only has to set a
    // more exact status where there is one.
    if (!platform::detail::requirePassive("NdisOpenAdapter")) return;
    ProtocolCopy p;
    if (!protocolCopy(protocolHandle, &p)) {
        platform::verifier::report("NdisOpenAdapter", "the protocol handle is not a registered protocol");
        return;
    }
    if (adapterName == nullptr || (mediumArraySize != 0 && mediumArray == nullptr)) {
        *status = NDIS_STATUS_INVALID_PARAMETER;
        return;
    }
    auto& s = bindState();
    NdisOpen* o;
    platform::ndis::OpenBehaviour behaviour;
    {
        // One hold covers everything from finding the adapter to linking the new open into its
        // list, so the adapter cannot be reclaimed in between.
        std::lock_guard guard(s.lock);
        NdisAdapter* a = platform::detail::adapterNamed(toU16(adapterName));
        if (a == nullptr || a->state != AdapterState::Running) {
            *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
            return;
        }
        // The first entry equal to the adapter's medium is chosen. With the list {NdisMedium802_5,
        // NdisMedium802_3} and an 802.3 adapter, index becomes 1. An empty list leaves index at 0,
        // equal to the size, and the open fails as unsupported.
        UINT index = 0;
        while (index < mediumArraySize && mediumArray[index] != a->medium) ++index;
        if (index == mediumArraySize) {
            *status = NDIS_STATUS_UNSUPPORTED_MEDIA;
            return;
        }
        auto b = s.openBehaviour.find(nameKey(a->name));
        if (b != s.openBehaviour.end()) behaviour = b->second;
        // A failure that does not pend is returned before any record exists. One that pends
        // creates the record first and delivers the failure through the completion handler.
        if (behaviour.failOpen != NDIS_STATUS_SUCCESS && !behaviour.pendOpen) {
            *status = behaviour.failOpen;
            return;
        }
        // A pended open starts as Opening, and NdisCloseAdapter refuses it until the completion
        // below has made it Open.
        o = new NdisOpen{a, p.handle, p.name, p.driver, p.chars, bindingContext,
                         behaviour.pendOpen ? OpenState::Opening : OpenState::Open, a->medium};
        // The open is linked in three places, the global list, the handle table and the adapter's
        // list, and dropOpenLocked undoes all three.
        s.opens.push_back(o);
        s.openHandles.insert(o, true);
        a->opens.push_back(o);
        *selectedMediumIndex = index;
        *bindingHandle = o;
    }
    if (!behaviour.pendOpen) {
        *status = NDIS_STATUS_SUCCESS;
        return;
    }
    *status = NDIS_STATUS_PENDING;
    const NDIS_STATUS result = behaviour.failOpen;
    // The handle and the pending status are written before this is posted, so they are in place
    // even if the completion runs before this function returns.
    platform::detail::ndisPost([o, result] {
        OPEN_ADAPTER_COMPLETE_HANDLER handler;
        NDIS_HANDLE context;
        PDRIVER_OBJECT driver;
        {
            std::lock_guard guard(bindState().lock);
            // Copied under the lock, because a failed open is deleted below and the handler is
            // called after the lock is released.
            handler = o->chars.Ndis30Chars.OpenAdapterCompleteHandler;
            context = o->bindingContext;
            driver = o->protocolDriver;
            if (result == NDIS_STATUS_SUCCESS) {
                o->state = OpenState::Open;
            } else {
                // The failed open's record goes before the protocol is told, so the handle it was
                // given is no longer valid when its completion handler runs.
                dropOpenLocked(o);
            }
        }
        if (handler == nullptr) {
            platform::verifier::report("NdisOpenAdapter", "a pending open for a protocol without a completion handler");
            return;
        }
        CallOut call("ProtocolOpenAdapterComplete", driver, DISPATCH_LEVEL);
        handler(context, result, NDIS_STATUS_SUCCESS);
    });
}

// A close ends in one of three ways. With work outstanding it pends until openWorkEnded sees the
// last of it finish; with a configured pend it is posted to NDIS's thread; otherwise this call
// itself waits for running indications and frees the record.
extern "C" void NTAPI NdisCloseAdapter(PNDIS_STATUS status, NDIS_HANDLE bindingHandle)
{
    *status = NDIS_STATUS_FAILURE;
    if (!platform::detail::requirePassive("NdisCloseAdapter")) return;
    auto& s = bindState();
    NdisOpen* o;
    bool pend = false;
    {
        std::lock_guard guard(s.lock);
        o = platform::detail::liveOpen(bindingHandle);
        // Requiring Open turns away a binding that is still Opening and a second close of one that
        // is already Closing.
        if (o == nullptr || o->state != OpenState::Open) {
            platform::verifier::report("NdisCloseAdapter", "the handle is not an open binding (closed twice?)");
            return;
        }
        o->state = OpenState::Closing;
        // The counts are read and the waiting flag is set under the same hold of the lock that
        // openWorkEnded takes on its slow path, where it checks whether the close may finish.
        if (o->outstandingRequests > 0 || o->pendingSends.total() > 0 || o->pendingTransfers.total() > 0) {
            // The close completes once the binding's requests, transfers
            // and sends are done.
            o->closeWaits = true;
            *status = NDIS_STATUS_PENDING;
            return;
        }
        // Read under the lock, while the adapter is certain to be there to supply its name.
        auto b = s.openBehaviour.find(nameKey(o->adapter->name));
        pend = b != s.openBehaviour.end() && b->second.pendClose;
    }
    if (pend) {
        *status = NDIS_STATUS_PENDING;
        completeCloseLater(o);
        return;
    }
    // Waits for indications still running in the protocol, giving up the lock between looks. The
    // record is freed under the same hold that saw the count at zero.
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (o->activeCalls.total() == 0) {
                dropOpenLocked(o);
                break;
            }
        }
        std::this_thread::yield();
    }
    *status = NDIS_STATUS_SUCCESS;
}

// Hands the bind's status to bindOne, which is waiting on the context. The last argument, the open
// error status, is ignored.
extern "C" void NTAPI NdisCompleteBindAdapter(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS)
{
    if (!platform::detail::requirePassive("NdisCompleteBindAdapter")) return;
    completeHandler(context, status, false, "NdisCompleteBindAdapter");
}

// Ends the wait in unbindOpen. The status itself decides nothing there, as the binding must still
// disappear.
extern "C" void NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE context, NDIS_STATUS status)
{
    if (!platform::detail::requirePassive("NdisCompleteUnbindAdapter")) return;
    completeHandler(context, status, true, "NdisCompleteUnbindAdapter");
}

extern "C" void NTAPI NdisReEnumerateProtocolBindings(NDIS_HANDLE protocolHandle)
{
    if (!platform::detail::requirePassive("NdisReEnumerateProtocolBindings")) return;
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    // Adapters the protocol has no binding with are offered again at the
    // next round of binds.
    s.offered.erase(std::remove_if(s.offered.begin(), s.offered.end(),
                                   [&](const auto& pair) {
                                       // Pairs belonging to other protocols stay, so their failed
                                       // binds are not offered again because of this call.
                                       if (pair.first != protocolHandle) return false;
                                       for (const NdisOpen* o : s.opens) {
                                           // Adapters are matched by id, the same value bindAll
                                           // stores in the pair. An open in any state counts as a
                                           // binding, including one that is still Opening or
                                           // Closing.
                                           if (o->protocolHandle == protocolHandle && o->adapter->id == pair.second)
                                               return false;
                                       }
                                       return true;
                                   }),
                    s.offered.end());
}

// ---- Protocol configuration --------------------------------------------------

namespace {

// One value handed to a driver. The parameter's Buffer points into `data`, so the two must live
// together and `data` must not change once the pointer is set.
struct ConfigParameter {
    NDIS_CONFIGURATION_PARAMETER parameter{};
    std::vector<std::uint8_t> data;
};

struct Configuration {
    // Keeps the key object alive after the key is deleted from the registry; NdisReadConfiguration
    // checks `deleted` before reading from it.
    std::shared_ptr<platform::registry::detail::Key> key;
    // The driver that was current at the open. Leftover reports and reclaiming find the
    // configuration by it.
    PDRIVER_OBJECT owner;
    std::u16string path;
    // Values stay valid until the configuration is closed or reclaimed. Each sits in its own
    // allocation, so growing this list does not move those already handed out.
    std::vector<std::unique_ptr<ConfigParameter>> parameters;
};

// The caller holds the bind lock. The handle is compared by address and is cast only when it is in
// the list.
Configuration* liveConfiguration(NDIS_HANDLE handle)
{
    auto& all = bindState().configurations;
    return std::find(all.begin(), all.end(), handle) == all.end() ? nullptr : static_cast<Configuration*>(handle);
}

// Terminators are kept as characters and an odd last byte is dropped: the bytes 41 00 42 give "A".
std::u16string textOf(const std::vector<std::uint8_t>& data)
{
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return text;
}

// Reads up to the first terminator and accepts the text only if strtoul consumes all of it. "12ab"
// fails in base 10 but gives 4779 in base 16, where "0x1F" also works and gives 31. Empty and
// non-ASCII text fail, and `out` is written only on success.
bool parseInteger(const std::u16string& text, int base, ULONG* out)
{
    std::string narrow;
    for (char16_t c : text) {
        if (c == 0) break;
        if (c > 0x7f) return false;
        narrow.push_back(static_cast<char>(c));
    }
    if (narrow.empty()) return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(narrow.c_str(), &end, base);
    if (end == nullptr || *end != '\0') return false;
    *out = value;
    return true;
}

}  // namespace

extern "C" void NTAPI NdisOpenProtocolConfiguration(PNDIS_STATUS status, PNDIS_HANDLE handle, PNDIS_STRING section)
{
    *status = NDIS_STATUS_FAILURE;
    *handle = nullptr;
    if (!platform::detail::requirePassive("NdisOpenProtocolConfiguration")) return;
    // An empty section name fails here, before anything is allocated.
    if (section == nullptr || section->Length == 0) return;
    auto* config = new Configuration;
    config->owner = platform::detail::currentDriver();
    config->path = toU16(section);
    {
        using namespace platform::registry::detail;
        Hive& h = hive();
        // The hive lock is released at the end of this block, before the bind lock is taken, so
        // the two are not nested.
        std::lock_guard guard(h.lock);
        OpenResult r = openPath(h.root, nullptr, config->path, OpenOptions{});
        if (r.status != STATUS_SUCCESS) {
            // The configuration is not in the list yet, so deleting it is all the cleanup needed.
            delete config;
            return;
        }
        config->key = r.key;
    }
    std::lock_guard guard(bindState().lock);
    bindState().configurations.push_back(config);
    *handle = config;
    *status = NDIS_STATUS_SUCCESS;
}

// Works in stages: find the configuration under the bind lock, copy the raw value under the hive
// lock, convert it with no lock held, then take the bind lock again to attach the result. A value
// that cannot be converted to the requested type leaves the failure status and the null result in
// place.
extern "C" void NTAPI NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value,
                                            NDIS_HANDLE handle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type)
{
    *status = NDIS_STATUS_FAILURE;
    *value = nullptr;
    if (!platform::detail::requirePassive("NdisReadConfiguration")) return;
    std::shared_ptr<platform::registry::detail::Key> key;
    {
        std::lock_guard guard(bindState().lock);
        Configuration* config = liveConfiguration(handle);
        if (config == nullptr) {
            platform::verifier::report("NdisReadConfiguration", "the handle is not an open configuration");
            return;
        }
        // This reference keeps the key usable even if the configuration is closed while the value
        // is being read.
        key = config->key;
    }
    if (keyword == nullptr) return;
    ULONG valueType;
    std::vector<std::uint8_t> data;
    {
        using namespace platform::registry::detail;
        Hive& h = hive();
        std::lock_guard guard(h.lock);
        if (key->deleted) return;
        const ValueEntry* v = key->findValue(toU16(keyword));
        if (v == nullptr) return;
        valueType = v->type;
        // Copied so that the conversion below can run after the hive lock is released.
        data = v->data;
    }
    auto parameter = std::make_unique<ConfigParameter>();
    NDIS_CONFIGURATION_PARAMETER& p = parameter->parameter;
    // This is the type the caller asked for, which may differ from the registry's: a REG_SZ can be
    // returned as an integer.
    p.ParameterType = type;
    const std::u16string text = textOf(data);
    // Stores the characters as little-endian bytes and adds a terminator that Length does not
    // count: "AB" takes 6 bytes, with Length 4 and MaximumLength 6.
    auto setString = [&](std::u16string s) {
        for (char16_t c : s) {
            parameter->data.push_back(static_cast<std::uint8_t>(c & 0xff));
            parameter->data.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        const std::size_t length = parameter->data.size();
        parameter->data.push_back(0);
        parameter->data.push_back(0);
        // The lengths are 16 bits wide, so they are capped at 65534, the largest even value that
        // fits, which keeps them a whole number of characters.
        p.ParameterData.StringData.Length = static_cast<USHORT>(std::min<std::size_t>(length, 0xfffe));
        p.ParameterData.StringData.MaximumLength = static_cast<USHORT>(std::min<std::size_t>(length + 2, 0xfffe));
        // Taken after the last push_back, because growing the vector may move its bytes.
        p.ParameterData.StringData.Buffer = reinterpret_cast<PWSTR>(parameter->data.data());
    };
    switch (type) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        // A REG_DWORD must be exactly 4 bytes long. The string branch that follows has an empty
        // body because parseInteger has already stored the number in the parameter.
        if (valueType == REG_DWORD && data.size() == 4) {
            // Lowest byte first: 10 27 00 00 gives 0x2710, which is 10000. The top byte is widened
            // to ULONG before the shift, so a value of 0x80 or more does not run into the sign bit
            // of an int.
            p.ParameterData.IntegerData = data[0] | (data[1] << 8) | (data[2] << 16) | (ULONG(data[3]) << 24);
        } else if ((valueType == REG_SZ || valueType == REG_EXPAND_SZ) &&
                   parseInteger(text, type == NdisParameterInteger ? 10 : 16, &p.ParameterData.IntegerData)) {
        } else {
            return;
        }
        break;
    case NdisParameterString:
        if (valueType == REG_SZ || valueType == REG_EXPAND_SZ) {
            // Cuts at the first terminator. When there is none, find returns npos and substr keeps
            // the whole text.
            setString(text.substr(0, text.find(u'\0')));
        } else if (valueType == REG_MULTI_SZ) {
            // A multi-string read as a single string yields its first entry.
            setString(text.substr(0, text.find(u'\0')));
        } else {
            return;
        }
        break;
    case NdisParameterMultiString:
        if (valueType == REG_MULTI_SZ || valueType == REG_SZ) {
            // Each string with its terminator, without the list's final empty string.
            std::u16string list;
            // For "a", "bc" and the closing empty string, the terminators are at 1, 4 and 5. The
            // loop copies from 0 and from 2, then stops at 5, where the string is empty. Length is
            // then 10 bytes, and the terminator added by setString restores the double ending in
            // memory.
            std::size_t start = 0;
            while (start < text.size()) {
                std::size_t end = text.find(u'\0', start);
                // A last string without a terminator runs to the end of the data and is given one
                // in the list.
                if (end == std::u16string::npos) end = text.size();
                if (end == start) break;
                list += text.substr(start, end - start);
                list.push_back(u'\0');
                start = end + 1;
            }
            setString(list);
        } else {
            return;
        }
        break;
    case NdisParameterBinary:
        // Data too long for the 16-bit Length is refused, not cut short as strings are.
        if (valueType != REG_BINARY || data.size() > 0xffff) return;
        parameter->data = data;
        p.ParameterData.BinaryData.Length = static_cast<USHORT>(data.size());
        p.ParameterData.BinaryData.Buffer = parameter->data.data();
        break;
    default:
        return;
    }
    // The bind lock was not held during the conversion, so the handle is looked up again. If the
    // configuration has been closed meanwhile, the new parameter is freed on return and the call
    // fails.
    std::lock_guard guard(bindState().lock);
    Configuration* config = liveConfiguration(handle);
    if (config == nullptr) return;
    *value = &parameter->parameter;
    // Moving the unique_ptr leaves the parameter where it is, so the pointer just given to the
    // caller stays good.
    config->parameters.push_back(std::move(parameter));
    *status = NDIS_STATUS_SUCCESS;
}

// Also frees each parameter read through this handle, so the driver must not use those values
// afterwards.
extern "C" void NTAPI NdisCloseConfiguration(NDIS_HANDLE handle)
{
    if (!platform::detail::requirePassive("NdisCloseConfiguration")) return;
    Configuration* config;
    {
        std::lock_guard guard(bindState().lock);
        config = liveConfiguration(handle);
        if (config == nullptr) {
            platform::verifier::report("NdisCloseConfiguration", "the handle is not an open configuration");
            return;
        }
        // Unlisted under the lock first, so a later call with the same handle is reported; the
        // memory is freed after the lock is released.
        eraseOne(bindState().configurations, static_cast<void*>(config));
    }
    delete config;
}

// ---- Leftovers ---------------------------------------------------------------

namespace platform::detail {

// Describes what the driver still holds and frees nothing. Bindings are matched by the protocol's
// driver here, so those other drivers hold on its adapters are left out.
std::vector<std::string> ndisBindingLeftovers(PDRIVER_OBJECT driver)
{
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    std::vector<std::string> out;
    for (const NdisOpen* o : s.opens) {
        if (o->protocolDriver == driver) {
            out.push_back("binding of protocol \"" + toUtf8(o->protocolName) + "\" to " + toUtf8(o->adapter->name) +
                          " not closed");
        }
    }
    for (const NdisAdapter* a : s.adapters) {
        if (a->driver == driver) {
            out.push_back(std::string(a->isVirtual ? "virtual adapter " : "adapter ") + toUtf8(a->name) +
                          " not halted");
        }
    }
    for (void* c : s.configurations) {
        auto* config = static_cast<Configuration*>(c);
        if (config->owner == driver) {
            out.push_back("protocol configuration " + toUtf8(config->path) + " not closed");
        }
    }
    return out;
}

// Frees the driver's bindings, adapters and configurations without calling any protocol handler.
// Opens must go before adapters, because dropOpenLocked reaches through each open to its adapter's
// list.
void ndisBindingReclaim(PDRIVER_OBJECT driver)
{
    auto& s = bindState();
    std::vector<Configuration*> configs;
    {
        std::lock_guard guard(s.lock);
        std::vector<NdisOpen*> opens;
        for (NdisOpen* o : s.opens) {
            // Bindings of other protocols to this driver's adapters go too, as they would
            // otherwise point to a deleted adapter.
            if (o->protocolDriver == driver || o->adapter->driver == driver) opens.push_back(o);
        }
        // The opens were gathered into a separate list because dropOpenLocked erases from the one
        // being searched.
        for (NdisOpen* o : opens) dropOpenLocked(o);
        std::vector<NdisAdapter*> adapters;
        for (NdisAdapter* a : s.adapters) {
            if (a->driver == driver) adapters.push_back(a);
        }
        for (NdisAdapter* a : adapters) {
            platform::detail::eraseAdapterRecord(a);
            delete a;
        }
        for (void* c : s.configurations) {
            if (static_cast<Configuration*>(c)->owner == driver) configs.push_back(static_cast<Configuration*>(c));
        }
        // Unlisted while the lock is held, and deleted below once it has been released.
        for (Configuration* c : configs) eraseOne(s.configurations, static_cast<void*>(c));
    }
    for (Configuration* c : configs) delete c;
}

// Lists live objects with a kind, a description and an address that identifies each one.
std::vector<BindingObject> ndisBindingObjects()
{
    auto& s = bindState();
    std::lock_guard guard(s.lock);
    std::vector<BindingObject> out;
    for (const NdisAdapter* a : s.adapters) {
        out.push_back({a->isVirtual ? "virtual adapter" : "adapter", "NDIS adapter " + toUtf8(a->name), a});
    }
    for (const NdisOpen* o : s.opens) {
        out.push_back({"binding", "binding of \"" + toUtf8(o->protocolName) + "\" to " + toUtf8(o->adapter->name), o});
        // A binding with sends outstanding gives one extra entry carrying the number. It uses the
        // address of the count, which keeps it distinct from the entry for the binding itself.
        if (const int sent = o->pendingSends.total(); sent != 0) {
            out.push_back({"sent packet", std::to_string(sent) + " packet(s) sent by \"" +
                                              toUtf8(o->protocolName) + "\" to " + toUtf8(o->adapter->name) +
                                              " never completed",
                           &o->pendingSends});
        }
    }
    for (void* c : s.configurations) {
        out.push_back({"configuration", "protocol configuration " + toUtf8(static_cast<Configuration*>(c)->path), c});
    }
    return out;
}

}  // namespace platform::detail

// ---- Host side -----------------------------------------------------------------

namespace platform::ndis {

// Repeats whole rounds until one makes no offer, since a bind handler may bring up an adapter or
// protocol that makes another bind possible. The result counts offers made, including those the
// protocol refused.
std::size_t bindAll()
{
    if (!platform::detail::requirePassive("bindAll")) return 0;
    std::size_t made = 0;
    for (bool progress = true; progress;) {
        progress = false;
        for (const ProtocolCopy& p : protocolCopies()) {
            if (p.chars.BindAdapterHandler == nullptr) continue;
            for (const std::u16string& name : linkageBind(p.name)) {
                {
                    auto& s = bindState();
                    std::lock_guard guard(s.lock);
                    NdisAdapter* a = platform::detail::adapterNamed(name);
                    // An adapter that is not running is skipped without being marked, so a later
                    // round can still offer it.
                    if (a == nullptr || a->state != AdapterState::Running) continue;
                    const std::pair<NDIS_HANDLE, std::uint64_t> pair{p.handle, a->id};
                    if (std::find(s.offered.begin(), s.offered.end(), pair) != s.offered.end()) continue;
                    // Marked before the handler runs, so a refused bind is not repeated in the
                    // next round. This is what lets the rounds come to an end;
                    // NdisReEnumerateProtocolBindings clears the mark.
                    s.offered.push_back(pair);
                }
                // The protocol may have gone in an earlier bind of this round.
                ProtocolCopy current;
                // A protocol that has gone ends the walk through its list, and one still
                // registered is called through this fresh copy.
                if (!protocolCopy(p.handle, &current)) break;
                bindOne(current, name);
                progress = true;
                ++made;
            }
        }
    }
    return made;
}

// The first pass takes bindings to adapters that are not virtual, and the second takes whatever is
// left, including those to virtual adapters.
void unbindAll()
{
    if (!platform::detail::requirePassive("unbindAll")) return;
    for (int pass = 0; pass < 2; ++pass) {
        for (;;) {
            NdisOpen* next = nullptr;
            {
                std::lock_guard guard(bindState().lock);
                for (NdisOpen* o : bindState().opens) {
                    // The search starts from the beginning each time, because unbindOpen runs
                    // without the lock and the list may change meanwhile. Bindings already being
                    // unbound are skipped, so the same one is not chosen again.
                    if ((pass == 1 || !o->adapter->isVirtual) && !o->unbinding) {
                        next = o;
                        break;
                    }
                }
            }
            if (next == nullptr) break;
            platform::detail::unbindOpen(next);
        }
    }
}

// Both names are compared through nameKey, and the first match not already being unbound is taken.
// True means a binding was found and unbindOpen has returned, whatever the protocol answered.
bool unbind(const std::string& protocol, const std::string& deviceName)
{
    if (!platform::detail::requirePassive("unbind")) return false;
    NdisOpen* target = nullptr;
    {
        std::lock_guard guard(bindState().lock);
        for (NdisOpen* o : bindState().opens) {
            if (nameKey(o->protocolName) == nameKey(toU16(protocol)) &&
                nameKey(o->adapter->name) == nameKey(toU16(deviceName)) && !o->unbinding) {
                target = o;
                break;
            }
        }
    }
    if (target == nullptr) return false;
    platform::detail::unbindOpen(target);
    return true;
}

// Returns a copy taken under the lock. A binding may close right after, so the pointer in an entry
// identifies it but may no longer be valid.
std::vector<OpenInfo> opens()
{
    std::lock_guard guard(bindState().lock);
    std::vector<OpenInfo> out;
    for (const NdisOpen* o : bindState().opens) {
        out.push_back({const_cast<NdisOpen*>(o), toUtf8(o->protocolName), toUtf8(o->adapter->name), o->state,
                       o->bindingContext, o->medium});
    }
    return out;
}

}  // namespace platform::ndis

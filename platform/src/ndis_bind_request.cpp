// NDIS binding, traffic of control: information requests from protocols to
// miniports and their completions, status indications from miniports to the
// protocols bound to them, and resets.
//
// Requests reach a miniport one at a time, as NDIS serialises them: a
// request that finds another at the miniport waits in the adapter's queue
// and its NdisRequest answers pending. A request answered at once completes
// to its caller through the status of NdisRequest; every other completion
// (a request the miniport pended, or one that waited) reaches the protocol's
// RequestCompleteHandler, at DISPATCH_LEVEL in the thread of the miniport's
// completion. A miniport that completes a request from inside its own
// handler before answering pending is served the same way.
#include "callout.h"
#include "internal.h"
#include "io_internal.h"
#include "ndis_bind_internal.h"

#include <nt/ndis_bind.h>
#include <platform/verifier.h>

using platform::detail::AtDispatch;
using platform::detail::BindReader;
using platform::detail::CallOut;
using platform::detail::CallTarget;
using platform::detail::callUnlocked;
using platform::detail::DriverScope;
using platform::detail::NdisAdapter;
using platform::detail::NdisOpen;
using platform::detail::bindState;
using platform::detail::liveAdapter;
using platform::detail::callableOpen;
using platform::ndis::AdapterState;
using platform::ndis::OpenState;

namespace {

// Tells the two query request types from the rest. Callers that pick a handler by it rely on
// NdisRequest having turned away types that are neither a query nor a set, since false alone does
// not prove a set.
bool isQuery(const NDIS_REQUEST* r)
{
    return r->RequestType == NdisRequestQueryInformation || r->RequestType == NdisRequestQueryStatistics;
}

// Keeps the answer apart from the final status because a request can be answered pending and still
// be finished. NdisRequest needs both to choose between its own status and the completion handler;
// runQueue goes by done and status alone.
struct HandlerResult {
    NDIS_STATUS answer;  // what the handler returned
    bool done;           // the request is finished (at once, or completed from inside the handler)
    NDIS_STATUS status;  // its final status when done
};

// Calls the miniport's query or set handler for the adapter's current
// request. The caller has set busy, current and inHandler.
HandlerResult callHandler(NdisAdapter* a, PNDIS_REQUEST r)
{
    NDIS_STATUS answer;
    {
        // The inner scope ends the CallOut before the bind lock is taken below. The handlers get
        // pointers into the request itself, so the byte counts they write are already in place
        // when the protocol sees it completed.
        CallOut call(isQuery(r) ? "MiniportQueryInformation" : "MiniportSetInformation", a->driver, DISPATCH_LEVEL);
        auto& q = r->DATA.QUERY_INFORMATION;
        if (isQuery(r)) {
            answer = a->chars.Ndis30Chars.QueryInformationHandler(a->context, q.Oid, q.InformationBuffer,
                                                                  q.InformationBufferLength, reinterpret_cast<PULONG>(&q.BytesWritten),
                                                                  reinterpret_cast<PULONG>(&q.BytesNeeded));
        } else {
            auto& set = r->DATA.SET_INFORMATION;
            answer = a->chars.Ndis30Chars.SetInformationHandler(a->context, set.Oid, set.InformationBuffer,
                                                                set.InformationBufferLength, reinterpret_cast<PULONG>(&set.BytesRead),
                                                                reinterpret_cast<PULONG>(&set.BytesNeeded));
        }
    }
    // Until inHandler falls under this lock, a completion on any thread is recorded as early
    // instead of delivered. One that arrives just after the handler returned but before this point
    // is therefore still picked up here.
    std::lock_guard guard(bindState().lock);
    a->inHandler = false;
    // Examples: an answer of success gives {success, done, success}; pending with nothing recorded
    // gives {pending, not done, pending}; pending with an early success becomes {pending, done,
    // success}.
    HandlerResult result{answer, answer != NDIS_STATUS_PENDING, answer};
    if (answer == NDIS_STATUS_PENDING && a->completedEarly) {
        result.done = true;
        result.status = a->earlyStatus;
    } else if (answer != NDIS_STATUS_PENDING && a->completedEarly) {
        // The handler's own answer stands as the final status here; the early one is dropped.
        platform::verifier::report(isQuery(r) ? "NdisMQueryInformationComplete" : "NdisMSetInformationComplete",
                                   "completed a request its handler did not answer pending");
    }
    // Cleared on each path, so that an early completion cannot be taken for one of the next
    // request.
    a->completedEarly = false;
    if (result.done) {
        // An unfinished request keeps busy and current set, which is how completeRequest finds it
        // later.
        a->busy = false;
        a->current = {};
    }
    return result;
}

void deliverRequestComplete(NdisOpen* o, PNDIS_REQUEST r, NDIS_STATUS status)
{
    // The first lambda picks the handler and context from the open, the second makes the call. The
    // caller must still hold the request's count on the open, so requestDone comes after this.
    const bool called = callUnlocked(
        bindState().lock, "ProtocolRequestComplete", DISPATCH_LEVEL,
        [o] { return CallTarget{o->chars.Ndis30Chars.RequestCompleteHandler, o->bindingContext, o->protocolDriver}; },
        [r, status](const auto& t) { t.handler(t.context, r, status); });
    if (!called) platform::verifier::report("NdisRequest", "a pending request for a protocol without a completion handler");
}

// After a request of `o` has been completed to its protocol.
void requestDone(NdisOpen* o) { platform::detail::openWorkEnded(o, &NdisOpen::outstandingRequests); }

// Starts the requests waiting for the adapter, one after the other, until
// one stays at the miniport.
void runQueue(NdisAdapter* a)
{
    for (;;) {
        NdisAdapter::Pending next;
        {
            // The lock was dropped for the calls of the previous round, so the adapter's liveness,
            // busy and the queue are checked afresh. A request from another thread may have gone
            // to the miniport meanwhile; its own completion then carries the queue on.
            std::lock_guard guard(bindState().lock);
            if (liveAdapter(a) == nullptr || a->busy || a->queued.empty()) return;
            next = a->queued.front();
            a->queued.pop_front();
            // Claimed under the same lock hold that found the adapter idle, so two threads cannot
            // both start a request.
            a->busy = true;
            a->current = next;
            a->inHandler = true;
        }
        const HandlerResult result = callHandler(a, next.request);
        // Still at the miniport: completeRequest delivers it and calls runQueue again.
        if (!result.done) return;
        deliverRequestComplete(next.open, next.request, result.status);
        requestDone(next.open);
    }
}

// Common part of both completion routines; `set` says which kind of request the routine called is
// meant for.
void completeRequest(NDIS_HANDLE handle, NDIS_STATUS status, bool set, const char* routine)
{
    if (!platform::detail::requireIrqlAtMost(routine, DISPATCH_LEVEL)) return;
    NdisAdapter::Pending current;
    NdisAdapter* a;
    {
        std::lock_guard guard(bindState().lock);
        a = liveAdapter(handle);
        if (a == nullptr) {
            platform::verifier::report(routine, "the handle is not a live adapter");
            return;
        }
        if (!a->busy) {
            platform::verifier::report(routine, "no request is pending at the adapter");
            return;
        }
        // Equal values mean a mismatch: a query (true) finished by the set routine (true), or a
        // set (false) finished by the query routine (false). It is reported, but the completion
        // goes ahead.
        if (isQuery(a->current.request) == set) {
            platform::verifier::report(routine, set ? "the pending request is a query" : "the pending request is a set");
        }
        // callHandler is still running for this request, so the status is left for it to collect.
        // Delivering here as well would complete the request twice.
        if (a->inHandler) {
            a->completedEarly = true;
            a->earlyStatus = status;
            return;
        }
        // Copied out before busy falls, because another request may take over current as soon as
        // the lock is released.
        current = a->current;
        a->busy = false;
        a->current = {};
    }
    // The protocol hears first, then the count on its open falls, then the queue moves on.
    // runQueue looks the adapter up again before using it.
    deliverRequestComplete(current.open, current.request, status);
    requestDone(current.open);
    runQueue(a);
}

}  // namespace

// The request is queued by pointer, so after a pending answer it must stay valid until the
// completion handler is called with it.
extern "C" void NTAPI NdisRequest(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_REQUEST request)
{
    *status = NDIS_STATUS_FAILURE;
    if (!platform::detail::requireIrqlAtMost("NdisRequest", DISPATCH_LEVEL)) return;
    NdisAdapter* a;
    NdisOpen* o;
    {
        std::lock_guard guard(bindState().lock);
        o = callableOpen(bindingHandle, "NdisRequest", status);
        if (o == nullptr) return;
        a = o->adapter;
        if (request == nullptr) {
            *status = NDIS_STATUS_INVALID_PARAMETER;
            return;
        }
        // Refused before anything is counted or queued, so these early returns have nothing to
        // undo.
        if (!isQuery(request) && request->RequestType != NdisRequestSetInformation) {
            *status = NDIS_STATUS_NOT_SUPPORTED;
            return;
        }
        // Counted before it is queued or handed over; each way of finishing the request must be
        // matched by one requestDone.
        ++o->outstandingRequests;
        // The queue is tested as well as busy: between the end of one request and the next round
        // of runQueue the adapter is idle with requests waiting, and a new one must not overtake
        // them.
        if (a->busy || !a->queued.empty()) {
            a->queued.push_back({o, request});
            *status = NDIS_STATUS_PENDING;
            return;
        }
        a->busy = true;
        a->current = {o, request};
        a->inHandler = true;
    }
    const HandlerResult result = callHandler(a, request);
    // The caller learns the result from *status, so the completion handler is not called, but the
    // queue still has to be started for requests that came in meanwhile.
    if (result.answer != NDIS_STATUS_PENDING) {
        *status = result.answer;
        requestDone(o);
        runQueue(a);
        return;
    }
    *status = NDIS_STATUS_PENDING;
    // Finished early although answered pending: the completion handler runs before NdisRequest
    // returns. If not done, completeRequest does these three steps.
    if (result.done) {
        deliverRequestComplete(o, request, result.status);
        requestDone(o);
        runQueue(a);
    }
}

extern "C" void NTAPI NdisMQueryInformationComplete(NDIS_HANDLE handle, NDIS_STATUS status)
{
    completeRequest(handle, status, false, "NdisMQueryInformationComplete");
}

extern "C" void NTAPI NdisMSetInformationComplete(NDIS_HANDLE handle, NDIS_STATUS status)
{
    completeRequest(handle, status, true, "NdisMSetInformationComplete");
}

// ---- Status indications --------------------------------------------------------

namespace platform::detail {

// With `complete` set, the status-complete handlers are called and status, buffer and size go
// unused. A protocol lacking the handler is passed over without a report.
void indicateStatusToOpens(NdisAdapter* a, bool complete, NDIS_STATUS status, PVOID buffer, UINT size)
{
    struct Target {
        NdisOpen* open;
        STATUS_HANDLER status;
        STATUS_COMPLETE_HANDLER complete;
        NDIS_HANDLE context;
        PDRIVER_OBJECT driver;
    };
    // The handlers are copied out so that protocols are called without the bind lock. The active
    // counts raised with the copy keep the opens and the adapter in place until the calls are
    // over.
    std::vector<Target> targets;
    {
        BindReader reader;
        for (NdisOpen* o : a->opens) {
            if (o->state != OpenState::Open) continue;
            o->activeCalls.add(reader.stripe(), 1);
            targets.push_back({o, o->chars.Ndis30Chars.StatusHandler, o->chars.Ndis30Chars.StatusCompleteHandler,
                               o->bindingContext, o->protocolDriver});
        }
        a->activeCalls.add(reader.stripe(), 1);
    }
    {
        for (const Target& t : targets) {
            CallOut call(complete ? "ProtocolStatusComplete" : "ProtocolStatus", t.driver, DISPATCH_LEVEL);
            if (complete) {
                if (t.complete != nullptr) t.complete(t.context);
            } else if (t.status != nullptr) {
                t.status(t.context, status, buffer, size);
            }
        }
    }
    // The counts fall after the last protocol has been called, not one by one.
    BindReader reader;
    for (const Target& t : targets) t.open->activeCalls.add(reader.stripe(), -1);
    a->activeCalls.add(reader.stripe(), -1);
}

}  // namespace platform::detail

namespace {

// Answers null both for a wrong IRQL and for a dead handle; the callers then indicate nothing.
NdisAdapter* indicatingAdapter(NDIS_HANDLE handle, const char* routine)
{
    if (!platform::detail::requireIrqlAtMost(routine, DISPATCH_LEVEL)) return nullptr;
    BindReader reader;
    NdisAdapter* a = liveAdapter(handle);
    if (a == nullptr) platform::verifier::report(routine, "the handle is not a live adapter");
    return a;
}

}  // namespace

extern "C" void NTAPI NdisMIndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID buffer, UINT size)
{
    NdisAdapter* a = indicatingAdapter(handle, "NdisMIndicateStatus");
    if (a != nullptr) platform::detail::indicateStatusToOpens(a, false, status, buffer, size);
}

extern "C" void NTAPI NdisMIndicateStatusComplete(NDIS_HANDLE handle)
{
    NdisAdapter* a = indicatingAdapter(handle, "NdisMIndicateStatusComplete");
    if (a != nullptr) platform::detail::indicateStatusToOpens(a, true, 0, nullptr, 0);
}

// ---- Reset ---------------------------------------------------------------------------
// NDIS tells every bound protocol that a reset starts and ends; only the
// protocol that asked for it gets the reset completion.

namespace {

// Mirrors the pair of indications NdisReset sends at the start: a status, then its
// status-complete.
void resetEnded(NdisAdapter* a)
{
    platform::detail::indicateStatusToOpens(a, false, NDIS_STATUS_RESET_END, nullptr, 0);
    platform::detail::indicateStatusToOpens(a, true, 0, nullptr, 0);
}

}  // namespace

extern "C" void NTAPI NdisReset(PNDIS_STATUS status, NDIS_HANDLE bindingHandle)
{
    *status = NDIS_STATUS_FAILURE;
    if (!platform::detail::requireIrqlAtMost("NdisReset", DISPATCH_LEVEL)) return;
    NdisAdapter* a;
    NdisOpen* o;
    {
        std::lock_guard guard(bindState().lock);
        o = callableOpen(bindingHandle, "NdisReset", status);
        if (o == nullptr) return;
        a = o->adapter;
        // Unlike requests, resets do not queue: a second one is turned away until the first has
        // ended.
        if (a->resetInProgress) {
            *status = NDIS_STATUS_RESET_IN_PROGRESS;
            return;
        }
        a->resetInProgress = true;
        a->resetOpen = o;
        // A reset counts among the open's outstanding requests, so both ways of ending it finish
        // with requestDone.
        ++o->outstandingRequests;
    }
    platform::detail::indicateStatusToOpens(a, false, NDIS_STATUS_RESET_START, nullptr, 0);
    platform::detail::indicateStatusToOpens(a, true, 0, nullptr, 0);
    BOOLEAN addressingReset = FALSE;
    NDIS_STATUS answer;
    {
        CallOut call("MiniportReset", a->driver, DISPATCH_LEVEL);
        answer = a->chars.Ndis30Chars.ResetHandler(&addressingReset, a->context);
    }
    // resetInProgress, resetOpen and the count stay set for NdisMResetComplete to take down.
    if (answer == NDIS_STATUS_PENDING) {
        *status = NDIS_STATUS_PENDING;
        return;
    }
    {
        // Cleared before the end is indicated, so a protocol that asks for a new reset from its
        // status handler is not answered that one is in progress.
        std::lock_guard guard(bindState().lock);
        a->resetInProgress = false;
        a->resetOpen = nullptr;
    }
    resetEnded(a);
    *status = answer;
    requestDone(o);
}

extern "C" void NTAPI NdisMResetComplete(NDIS_HANDLE handle, NDIS_STATUS status, BOOLEAN)
{
    if (!platform::detail::requireIrqlAtMost("NdisMResetComplete", DISPATCH_LEVEL)) return;
    NdisAdapter* a;
    NdisOpen* o;
    {
        std::lock_guard guard(bindState().lock);
        a = liveAdapter(handle);
        if (a == nullptr || !a->resetInProgress) {
            platform::verifier::report("NdisMResetComplete", "no reset is in progress at the adapter");
            return;
        }
        // Read before it is cleared; a new reset may store another open once the lock is released.
        o = a->resetOpen;
        a->resetInProgress = false;
        a->resetOpen = nullptr;
    }
    // The protocol that asked hears the end of the reset as a status first and gets its reset
    // completion after that.
    resetEnded(a);
    if (o == nullptr) return;
    callUnlocked(
        bindState().lock, "ProtocolResetComplete", DISPATCH_LEVEL,
        [o] { return CallTarget{o->chars.Ndis30Chars.ResetCompleteHandler, o->bindingContext, o->protocolDriver}; },
        [status](const auto& t) { t.handler(t.context, status); });
    // Last, because the count keeps the open for the completion call above.
    requestDone(o);
}

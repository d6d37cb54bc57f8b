// A plugin's own information request to a binding's lower adapter.
#include <nt/seh.h>

#include "api_status.h"
#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "request.h"

namespace {

// Passes a plugin's request to ReqIssue and turns the NDIS answer into a StatusCode. ApiRequest
// runs Request under an exception guard, so a fault in the handle check or the issue comes back as
// StatusException. With verifyBindings zero the handle is cast as it stands, so the caller must
// then pass a live Binding.
StatusCode Request(PluginRegistration* registration, NDIS_HANDLE binding, PNDIS_REQUEST request)
{
    if (DrvContext->verifyBindings != 0) {
        const StatusCode validation = ProCheckBinding(binding);
        if (!StatusIsSuccess(validation)) return validation;
    }
    switch (ReqIssue((Binding*)binding, request, RequestFromPlugin, registration)) {
    case NDIS_STATUS_SUCCESS:
        return StatusSuccess;
    case NDIS_STATUS_PENDING:
        return StatusPending;
    default:
        return StatusRequestFailed;
    }
}

}  // namespace

// IRQL <= DISPATCH_LEVEL.
StatusCode VOK_STDCALL ApiRequest(PluginRegistration* registration, NDIS_HANDLE binding, PNDIS_REQUEST request)
{
    ASSERT_IRQL_LESS_OR_EQUAL(DISPATCH_LEVEL);
    // Volatile because it is written inside the guard and read after it, possibly after the
    // handler's jump.
    volatile StatusCode result;
    SEH_TRY {
        result = Request(registration, binding, request);
    } SEH_EXCEPT {
        DrvTrace("api_request", __LINE__);
        result = StatusException;
    } SEH_END;
    return result;
}

// The service table handed to plugins through their Wedge: one constant
// record filled by field name, so the compiler checks every service against
// its slot's type. It lives in read-only memory: a plugin that writes over
// it faults instead of redirecting the other plugins' calls.
//
// Slots 3 and 4 are null; every other slot holds its service.
#include "api.h"
#include "api_binding.h"
#include "api_packet.h"
#include "api_status.h"
#include "winabs_attribute.h"

// Gives plugins one constant set of function pointers, through which their calls enter the driver.
// C++ requires field-name initialisers to follow declaration order, so the entries here mirror
// ServiceTable; counting from deregisterPlugin as 0, request is slot 22 and notSupported36 is slot
// 36. A field left out would become null without an error, hence the two reserved slots are
// written out. The two stubs at the end touch none of their arguments and answer
// StatusNotSupported, so a plugin calling such a slot gets a status instead of jumping through
// null. They differ only in parameter count, because each must match its slot's type.
const ServiceTable ApiServices = {
    .deregisterPlugin = ApiDeregisterPlugin,
    .registerPlugin = ApiRegisterPlugin,
    .detachAll = ApiDetachAll,
    .reserved3 = NULL,
    .reserved4 = NULL,
    .insertBufferAfter = ApiInsertBufferAfter,
    .insertBufferBefore = ApiInsertBufferBefore,
    .chainBufferAtFront = ApiChainBufferAtFront,
    .chainBufferAtBack = ApiChainBufferAtBack,
    .attachFilter = ApiAttachFilter,
    .resumePacket = ApiResumePacket,
    .copyBuffer = ApiCopyBuffer,
    .clonePacket = ApiClonePacket,
    .detachFilter = ApiDetachFilter,
    .queryFirstBuffer = ApiQueryFirstBuffer,
    .freeMemory = ApiFreeMemory,
    .queryFilterNames = ApiQueryFilterNames,
    .queryBuffer = ApiQueryBuffer,
    .readPacketData = ApiReadPacketData,
    .queryPacket = ApiQueryPacket,
    .indicatePacket = ApiIndicatePacket,
    .sendPacket = ApiSendPacket,
    .request = ApiRequest,
    .readObjectWord = ApiReadObjectWord,
    .enumeratePluginFilters = ApiEnumeratePluginFilters,
    .enumerateFilters = ApiEnumerateFilters,
    .allocateMemory = ApiAllocateMemory,
    .allocateBuffer = ApiAllocateBuffer,
    .allocatePacket = ApiAllocatePacket,
    .nextBuffer = ApiNextBuffer,
    .freeBuffer = ApiFreeBuffer,
    .freePacket = ApiFreePacket,
    .unchainBuffer = ApiUnchainBuffer,
    .replaceBuffer = ApiReplaceBuffer,
    .setBufferLength = ApiSetBufferLength,
    .writePacketData = ApiWritePacketData,
    .notSupported36 = ApiNotSupported3,
    .notSupported37 = ApiNotSupported2,
    .notSupported38 = ApiNotSupported2,
    .enumerateBindings = ApiEnumerateBindings,
    .queryCurrentLookahead = ApiQueryCurrentLookahead,
    .queryCurrentAddress = ApiQueryCurrentAddress,
    .queryMaximumTotalSize = ApiQueryMaximumTotalSize,
    .queryFilterCount = ApiQueryFilterCount,
    .queryProtocolName = ApiQueryProtocolName,
    .queryMedium = ApiQueryMedium,
    .queryAdapterName = ApiQueryAdapterName,
    .createFilter = ApiCreateFilter,
    .releaseFilter = ApiReleaseFilter,
    .queryFilterDescription = ApiQueryFilterDescription,
    .detachFilterByContext = ApiDetachFilterByContext,
    .copyPacketAttribute = ApiCopyPacketAttribute,
    .removePacketAttribute = ApiRemovePacketAttribute,
    .getPacketAttribute = ApiGetPacketAttribute,
    .setPacketAttribute = ApiSetPacketAttribute,
    .queryPacketAttributes = ApiQueryPacketAttributes,
    .indicateStatus = ApiIndicateStatus,
    .copyAddressTable = ApiCopyAddressTable,
    .copyCurrentAddress = ApiCopyCurrentAddress,
    .copyAdapterName = ApiCopyAdapterName,
    .copyProtocolName = ApiCopyProtocolName,
    .allocateMemoryNoZero = ApiAllocateMemoryNoZero,
    .queryLinkState = ApiQueryLinkState,
    .findBinding = ApiFindBinding,
    .copyAddressData = ApiCopyAddressData,
};

// Any IRQL.
StatusCode VOK_STDCALL ApiNotSupported3(PluginRegistration*, PVOID, PVOID) { return StatusNotSupported; }

// Any IRQL.
StatusCode VOK_STDCALL ApiNotSupported2(PluginRegistration*, PVOID) { return StatusNotSupported; }

// The NDIS binding interface: ordinary miniport registration and attributes,
// protocol configuration, adapter open and close, information requests,
// status indications and resets, the bind and unbind completions, and the
// intermediate-driver device instances. With the request, status and
// offload records whose layouts drivers read by offset.
//
// IRQL: open, close, configuration, bind and unbind completion and the
// device-instance routines run at PASSIVE_LEVEL only; requests, resets,
// status indications and the miniport completions at IRQL <= DISPATCH_LEVEL;
// NdisIMGetDeviceContext at any level.
#pragma once
#include <nt/ndis.h>

// ---- Status values ----------------------------------------------------------

#define NDIS_STATUS_NOT_RECOGNIZED ((NDIS_STATUS)0x00010001L)
#define NDIS_STATUS_NOT_COPIED ((NDIS_STATUS)0x00010002L)
#define NDIS_STATUS_ONLINE ((NDIS_STATUS)0x40010003L)
#define NDIS_STATUS_RESET_START ((NDIS_STATUS)0x40010004L)
#define NDIS_STATUS_RESET_END ((NDIS_STATUS)0x40010005L)
#define NDIS_STATUS_RING_STATUS ((NDIS_STATUS)0x40010006L)
#define NDIS_STATUS_CLOSED ((NDIS_STATUS)0x40010007L)
#define NDIS_STATUS_WAN_LINE_UP ((NDIS_STATUS)0x40010008L)
#define NDIS_STATUS_WAN_LINE_DOWN ((NDIS_STATUS)0x40010009L)
#define NDIS_STATUS_WAN_FRAGMENT ((NDIS_STATUS)0x4001000AL)
#define NDIS_STATUS_MEDIA_CONNECT ((NDIS_STATUS)0x4001000BL)
#define NDIS_STATUS_MEDIA_DISCONNECT ((NDIS_STATUS)0x4001000CL)
#define NDIS_STATUS_HARDWARE_LINE_UP ((NDIS_STATUS)0x4001000DL)
#define NDIS_STATUS_HARDWARE_LINE_DOWN ((NDIS_STATUS)0x4001000EL)
#define NDIS_STATUS_INTERFACE_UP ((NDIS_STATUS)0x4001000FL)
#define NDIS_STATUS_INTERFACE_DOWN ((NDIS_STATUS)0x40010010L)
#define NDIS_STATUS_MEDIA_BUSY ((NDIS_STATUS)0x40010011L)
#define NDIS_STATUS_MEDIA_SPECIFIC_INDICATION ((NDIS_STATUS)0x40010012L)
#define NDIS_STATUS_LINK_SPEED_CHANGE ((NDIS_STATUS)0x40010013L)
#define NDIS_STATUS_MULTICAST_FULL ((NDIS_STATUS)0xC0010009L)
#define NDIS_STATUS_MULTICAST_EXISTS ((NDIS_STATUS)0xC001000AL)
#define NDIS_STATUS_MULTICAST_NOT_FOUND ((NDIS_STATUS)0xC001000BL)
#define NDIS_STATUS_REQUEST_ABORTED ((NDIS_STATUS)0xC001000CL)
#define NDIS_STATUS_RESET_IN_PROGRESS ((NDIS_STATUS)0xC001000DL)
#define NDIS_STATUS_CLOSING_INDICATING ((NDIS_STATUS)0xC001000EL)
#define NDIS_STATUS_OPEN_LIST_FULL ((NDIS_STATUS)0xC0010010L)
#define NDIS_STATUS_ADAPTER_NOT_READY ((NDIS_STATUS)0xC0010011L)
#define NDIS_STATUS_ADAPTER_NOT_OPEN ((NDIS_STATUS)0xC0010012L)
#define NDIS_STATUS_NOT_INDICATING ((NDIS_STATUS)0xC0010013L)
#define NDIS_STATUS_INVALID_OID ((NDIS_STATUS)0xC0010017L)
#define NDIS_STATUS_ADAPTER_REMOVED ((NDIS_STATUS)0xC0010018L)
#define NDIS_STATUS_UNSUPPORTED_MEDIA ((NDIS_STATUS)0xC0010019L)
#define NDIS_STATUS_NO_CABLE ((NDIS_STATUS)0xC001001FL)
#define NDIS_STATUS_INVALID_PARAMETER ((NDIS_STATUS)STATUS_INVALID_PARAMETER)

// ---- Object identifiers ------------------------------------------------------

// General, required.
#define OID_GEN_SUPPORTED_LIST 0x00010101
#define OID_GEN_HARDWARE_STATUS 0x00010102
#define OID_GEN_MEDIA_SUPPORTED 0x00010103
#define OID_GEN_MEDIA_IN_USE 0x00010104
#define OID_GEN_MAXIMUM_LOOKAHEAD 0x00010105
#define OID_GEN_MAXIMUM_FRAME_SIZE 0x00010106
#define OID_GEN_LINK_SPEED 0x00010107
#define OID_GEN_TRANSMIT_BUFFER_SPACE 0x00010108
#define OID_GEN_RECEIVE_BUFFER_SPACE 0x00010109
#define OID_GEN_TRANSMIT_BLOCK_SIZE 0x0001010A
#define OID_GEN_RECEIVE_BLOCK_SIZE 0x0001010B
#define OID_GEN_VENDOR_ID 0x0001010C
#define OID_GEN_VENDOR_DESCRIPTION 0x0001010D
#define OID_GEN_CURRENT_PACKET_FILTER 0x0001010E
#define OID_GEN_CURRENT_LOOKAHEAD 0x0001010F
#define OID_GEN_DRIVER_VERSION 0x00010110
#define OID_GEN_MAXIMUM_TOTAL_SIZE 0x00010111
#define OID_GEN_PROTOCOL_OPTIONS 0x00010112
#define OID_GEN_MAC_OPTIONS 0x00010113
#define OID_GEN_MEDIA_CONNECT_STATUS 0x00010114
#define OID_GEN_MAXIMUM_SEND_PACKETS 0x00010115
#define OID_GEN_VENDOR_DRIVER_VERSION 0x00010116
#define OID_GEN_SUPPORTED_GUIDS 0x00010117
#define OID_GEN_NETWORK_LAYER_ADDRESSES 0x00010118
#define OID_GEN_TRANSPORT_HEADER_OFFSET 0x00010119
#define OID_GEN_MEDIA_CAPABILITIES 0x00010201
#define OID_GEN_PHYSICAL_MEDIUM 0x00010202
#define OID_GEN_VLAN_ID 0x0001021C
// General statistics.
#define OID_GEN_XMIT_OK 0x00020101
#define OID_GEN_RCV_OK 0x00020102
#define OID_GEN_XMIT_ERROR 0x00020103
#define OID_GEN_RCV_ERROR 0x00020104
#define OID_GEN_RCV_NO_BUFFER 0x00020105

#define OID_802_3_PERMANENT_ADDRESS 0x01010101
#define OID_802_3_CURRENT_ADDRESS 0x01010102
#define OID_802_3_MULTICAST_LIST 0x01010103
#define OID_802_3_MAXIMUM_LIST_SIZE 0x01010104
#define OID_802_3_MAC_OPTIONS 0x01010105

#define OID_802_5_PERMANENT_ADDRESS 0x02010101
#define OID_802_5_CURRENT_ADDRESS 0x02010102
#define OID_802_5_CURRENT_FUNCTIONAL 0x02010103
#define OID_802_5_CURRENT_GROUP 0x02010104

#define OID_FDDI_LONG_PERMANENT_ADDR 0x03010101
#define OID_FDDI_LONG_CURRENT_ADDR 0x03010102
#define OID_FDDI_LONG_MULTICAST_LIST 0x03010103
#define OID_FDDI_LONG_MAX_LIST_SIZE 0x03010104
#define OID_FDDI_SHORT_PERMANENT_ADDR 0x03010105
#define OID_FDDI_SHORT_CURRENT_ADDR 0x03010106

#define OID_WAN_PERMANENT_ADDRESS 0x04010101
#define OID_WAN_CURRENT_ADDRESS 0x04010102
#define OID_WAN_QUALITY_OF_SERVICE 0x04010103
#define OID_WAN_PROTOCOL_TYPE 0x04010104
#define OID_WAN_MEDIUM_SUBTYPE 0x04010105
#define OID_WAN_HEADER_FORMAT 0x04010106
#define OID_WAN_GET_INFO 0x04010107
#define OID_WAN_SET_LINK_INFO 0x04010108
#define OID_WAN_GET_LINK_INFO 0x04010109
#define OID_WAN_LINE_COUNT 0x0401010A

#define OID_ARCNET_PERMANENT_ADDRESS 0x06010101
#define OID_ARCNET_CURRENT_ADDRESS 0x06010102

#define OID_PNP_CAPABILITIES 0xFD010100
#define OID_PNP_SET_POWER 0xFD010101
#define OID_PNP_QUERY_POWER 0xFD010102
#define OID_PNP_ADD_WAKE_UP_PATTERN 0xFD010103
#define OID_PNP_REMOVE_WAKE_UP_PATTERN 0xFD010104
#define OID_PNP_WAKE_UP_PATTERN_LIST 0xFD010105
#define OID_PNP_ENABLE_WAKE_UP 0xFD010106

#define OID_TCP_TASK_OFFLOAD 0xFC010201

// ---- Requests ------------------------------------------------------------------

typedef enum _NDIS_REQUEST_TYPE {
    NdisRequestQueryInformation,
    NdisRequestSetInformation,
    NdisRequestQueryStatistics,
    NdisRequestOpen,
    NdisRequestClose,
    NdisRequestSend,
    NdisRequestTransferData,
    NdisRequestReset,
    NdisRequestGeneric1,
    NdisRequestGeneric2,
    NdisRequestGeneric3,
    NdisRequestGeneric4
} NDIS_REQUEST_TYPE, *PNDIS_REQUEST_TYPE;

// The 40-byte request of NDIS 4.0: the miniport's counters are written
// straight into the request, through the pointers NDIS passes to the
// query and set handlers.
struct _NDIS_REQUEST {
    UCHAR MacReserved[16];
    NDIS_REQUEST_TYPE RequestType;
    union _DATA {
        struct _QUERY_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesWritten;
            UINT BytesNeeded;
        } QUERY_INFORMATION;
        struct _SET_INFORMATION {
            NDIS_OID Oid;
            PVOID InformationBuffer;
            UINT InformationBufferLength;
            UINT BytesRead;
            UINT BytesNeeded;
        } SET_INFORMATION;
    } DATA;
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, RequestType) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.QUERY_INFORMATION.Oid) == 20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.QUERY_INFORMATION.InformationBuffer) == 24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.QUERY_INFORMATION.InformationBufferLength) == 28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.QUERY_INFORMATION.BytesWritten) == 32);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.QUERY_INFORMATION.BytesNeeded) == 36);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.SET_INFORMATION.BytesRead) == 32);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_REQUEST, DATA.SET_INFORMATION.BytesNeeded) == 36);
NT_ASSERT_LAYOUT(sizeof(NDIS_REQUEST) == 40);

// ---- Power management ------------------------------------------------------

typedef enum _NDIS_DEVICE_POWER_STATE {
    NdisDeviceStateUnspecified = 0,
    NdisDeviceStateD0,
    NdisDeviceStateD1,
    NdisDeviceStateD2,
    NdisDeviceStateD3,
    NdisDeviceStateMaximum
} NDIS_DEVICE_POWER_STATE, *PNDIS_DEVICE_POWER_STATE;

typedef struct _NDIS_PM_WAKE_UP_CAPABILITIES {
    NDIS_DEVICE_POWER_STATE MinMagicPacketWakeUp;
    NDIS_DEVICE_POWER_STATE MinPatternWakeUp;
    NDIS_DEVICE_POWER_STATE MinLinkChangeWakeUp;
} NDIS_PM_WAKE_UP_CAPABILITIES, *PNDIS_PM_WAKE_UP_CAPABILITIES;

// The answer to OID_PNP_CAPABILITIES.
typedef struct _NDIS_PNP_CAPABILITIES {
    ULONG Flags;
    NDIS_PM_WAKE_UP_CAPABILITIES WakeUpCapabilities;
} NDIS_PNP_CAPABILITIES, *PNDIS_PNP_CAPABILITIES;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinMagicPacketWakeUp) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinPatternWakeUp) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinLinkChangeWakeUp) == 12);
NT_ASSERT_LAYOUT(sizeof(NDIS_PNP_CAPABILITIES) == 16);

// ---- WAN -------------------------------------------------------------------

typedef enum _NDIS_WAN_QUALITY { NdisWanRaw, NdisWanErrorControl, NdisWanReliable } NDIS_WAN_QUALITY;

// The answer to OID_WAN_GET_INFO.
typedef struct _NDIS_WAN_INFO {
    ULONG MaxFrameSize;
    ULONG MaxTransmit;
    ULONG HeaderPadding;
    ULONG TailPadding;
    ULONG Endpoints;
    UINT MemoryFlags;
    NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress;
    ULONG FramingBits;
    ULONG DesiredACCM;
} NDIS_WAN_INFO, *PNDIS_WAN_INFO;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_INFO, HeaderPadding) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_INFO, TailPadding) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_INFO, HighestAcceptableAddress) == 24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_INFO, DesiredACCM) == 36);
NT_ASSERT_LAYOUT(sizeof(NDIS_WAN_INFO) == 40);

// The buffer of an NDIS_STATUS_WAN_LINE_UP indication.
typedef struct _NDIS_WAN_LINE_UP {
    ULONG LinkSpeed;
    ULONG MaximumTotalSize;
    NDIS_WAN_QUALITY Quality;
    USHORT SendWindow;
    UCHAR RemoteAddress[6];
    UCHAR LocalAddress[6];
    ULONG ProtocolBufferLength;
    PUCHAR ProtocolBuffer;
    USHORT ProtocolType;
    NDIS_STRING DeviceName;
} NDIS_WAN_LINE_UP, *PNDIS_WAN_LINE_UP;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, MaximumTotalSize) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, SendWindow) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, RemoteAddress) == 14);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, LocalAddress) == 20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, ProtocolBufferLength) == 28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, ProtocolBuffer) == 32);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, ProtocolType) == 36);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_UP, DeviceName) == 40);
NT_ASSERT_LAYOUT(sizeof(NDIS_WAN_LINE_UP) == 48);

// The buffer of an NDIS_STATUS_WAN_LINE_DOWN indication.
typedef struct _NDIS_WAN_LINE_DOWN {
    UCHAR RemoteAddress[6];
    UCHAR LocalAddress[6];
} NDIS_WAN_LINE_DOWN, *PNDIS_WAN_LINE_DOWN;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_WAN_LINE_DOWN, LocalAddress) == 6);
NT_ASSERT_LAYOUT(sizeof(NDIS_WAN_LINE_DOWN) == 12);

// What a WAN miniport indicates with NDIS_STATUS_WAN_LINE_UP and
// NDIS_STATUS_WAN_LINE_DOWN. At a line-up the protocol writes its own
// context for the link into NdisLinkContext (null on the first line-up of
// a link); the miniport gives that context with every receive and with the
// line-down.
typedef struct _NDIS_MAC_LINE_UP {
    ULONG LinkSpeed;
    NDIS_WAN_QUALITY Quality;
    USHORT SendWindow;
    NDIS_HANDLE ConnectionWrapperID;
    NDIS_HANDLE NdisLinkHandle;
    NDIS_HANDLE NdisLinkContext;
} NDIS_MAC_LINE_UP, *PNDIS_MAC_LINE_UP;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_MAC_LINE_UP, ConnectionWrapperID) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_MAC_LINE_UP, NdisLinkHandle) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_MAC_LINE_UP, NdisLinkContext) == 20);
NT_ASSERT_LAYOUT(sizeof(NDIS_MAC_LINE_UP) == 24);

typedef struct _NDIS_MAC_LINE_DOWN {
    NDIS_HANDLE NdisLinkContext;
} NDIS_MAC_LINE_DOWN, *PNDIS_MAC_LINE_DOWN;
NT_ASSERT_LAYOUT(sizeof(NDIS_MAC_LINE_DOWN) == 4);

// ---- PnP events ------------------------------------------------------------

typedef enum _NET_PNP_EVENT_CODE {
    NetEventSetPower,
    NetEventQueryPower,
    NetEventQueryRemoveDevice,
    NetEventCancelRemoveDevice,
    NetEventReconfigure,
    NetEventBindList,
    NetEventBindsComplete,
    NetEventPnPCapabilities,
    NetEventMaximum
} NET_PNP_EVENT_CODE;

// What a protocol's PnP event handler is given. For NetEventSetPower the
// buffer holds the new NDIS_DEVICE_POWER_STATE of the adapter.
struct _NET_PNP_EVENT {
    NET_PNP_EVENT_CODE NetEvent;
    PVOID Buffer;
    ULONG BufferLength;
    ULONG_PTR NdisReserved[4];
    ULONG_PTR TransportReserved[4];
    ULONG_PTR TdiReserved[4];
    ULONG_PTR TdiClientReserved[4];
};
NT_ASSERT_LAYOUT(FIELD_OFFSET(NET_PNP_EVENT, Buffer) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NET_PNP_EVENT, BufferLength) == 8);
NT_ASSERT_LAYOUT(sizeof(NET_PNP_EVENT) == 76);

// ---- Task offload ----------------------------------------------------------

#define NDIS_TASK_OFFLOAD_VERSION 1

typedef enum _NDIS_TASK {
    TcpIpChecksumNdisTask,
    IpSecNdisTask,
    TcpLargeSendNdisTask,
    MaxNdisTask
} NDIS_TASK, *PNDIS_TASK;

typedef enum _NDIS_ENCAPSULATION {
    UNSPECIFIED_Encapsulation,
    NULL_Encapsulation,
    IEEE_802_3_Encapsulation,
    IEEE_802_5_Encapsulation,
    LLC_SNAP_ROUTED_Encapsulation,
    LLC_SNAP_BRIDGED_Encapsulation
} NDIS_ENCAPSULATION;

typedef struct _NDIS_ENCAPSULATION_FORMAT {
    NDIS_ENCAPSULATION Encapsulation;
    struct {
        ULONG FixedHeaderSize : 1;
        ULONG Reserved : 31;
    } Flags;
    ULONG EncapsulationHeaderSize;
} NDIS_ENCAPSULATION_FORMAT, *PNDIS_ENCAPSULATION_FORMAT;
NT_ASSERT_LAYOUT(sizeof(NDIS_ENCAPSULATION_FORMAT) == 12);

// The buffer of OID_TCP_TASK_OFFLOAD: this header, then OffsetFirstTask
// bytes from its start the first NDIS_TASK_OFFLOAD (0: no tasks).
typedef struct _NDIS_TASK_OFFLOAD_HEADER {
    ULONG Version;
    ULONG Size;
    ULONG Reserved;
    ULONG OffsetFirstTask;
    NDIS_ENCAPSULATION_FORMAT EncapsulationFormat;
} NDIS_TASK_OFFLOAD_HEADER, *PNDIS_TASK_OFFLOAD_HEADER;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_TASK_OFFLOAD_HEADER, Size) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_TASK_OFFLOAD_HEADER, OffsetFirstTask) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_TASK_OFFLOAD_HEADER, EncapsulationFormat) == 16);
NT_ASSERT_LAYOUT(sizeof(NDIS_TASK_OFFLOAD_HEADER) == 28);

typedef struct _NDIS_TASK_OFFLOAD {
    ULONG Version;
    ULONG Size;
    NDIS_TASK Task;
    ULONG OffsetNextTask;
    ULONG TaskBufferLength;
    UCHAR TaskBuffer[1];
} NDIS_TASK_OFFLOAD, *PNDIS_TASK_OFFLOAD;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_TASK_OFFLOAD, OffsetNextTask) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_TASK_OFFLOAD, TaskBuffer) == 20);

// ---- Network-layer addresses -------------------------------------------------

#define NDIS_PROTOCOL_ID_TCP_IP 0x02

// One address of a NETWORK_ADDRESS_LIST: the next follows at
// FIELD_OFFSET(NETWORK_ADDRESS, Address) + AddressLength.
typedef struct _NETWORK_ADDRESS {
    USHORT AddressLength;
    USHORT AddressType;
    UCHAR Address[1];
} NETWORK_ADDRESS, *PNETWORK_ADDRESS;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS, AddressType) == 2);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS, Address) == 4);

// The buffer of OID_GEN_NETWORK_LAYER_ADDRESSES.
typedef struct _NETWORK_ADDRESS_LIST {
    LONG AddressCount;
    USHORT AddressType;
    NETWORK_ADDRESS Address[1];
} NETWORK_ADDRESS_LIST, *PNETWORK_ADDRESS_LIST;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS_LIST, AddressType) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS_LIST, Address) == 6);

typedef struct _NETWORK_ADDRESS_IP {
    USHORT sin_port;
    ULONG in_addr;
    UCHAR sin_zero[8];
} NETWORK_ADDRESS_IP, *PNETWORK_ADDRESS_IP;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS_IP, in_addr) == 4);
NT_ASSERT_LAYOUT(sizeof(NETWORK_ADDRESS_IP) == 16);
#define NETWORK_ADDRESS_LENGTH_IP sizeof(NETWORK_ADDRESS_IP)

typedef struct _NETWORK_ADDRESS_IP6 {
    USHORT sin6_port;
    ULONG sin6_flowinfo;
    USHORT sin6_addr[8];
    ULONG sin6_scope_id;
} NETWORK_ADDRESS_IP6, *PNETWORK_ADDRESS_IP6;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NETWORK_ADDRESS_IP6, sin6_addr) == 8);
NT_ASSERT_LAYOUT(sizeof(NETWORK_ADDRESS_IP6) == 28);
#define NETWORK_ADDRESS_LENGTH_IP6 sizeof(NETWORK_ADDRESS_IP6)

// ---- Configuration ----------------------------------------------------------

typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger,
    NdisParameterHexInteger,
    NdisParameterString,
    NdisParameterMultiString,
    NdisParameterBinary
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct _BINARY_DATA {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

// Owned by NDIS until NdisCloseConfiguration. A multi-string is its strings
// each with its terminator; Length excludes the list's final empty string.
typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS_CONFIGURATION_PARAMETER, ParameterData) == 4);
NT_ASSERT_LAYOUT(sizeof(NDIS_CONFIGURATION_PARAMETER) == 12);

// ---- Miniport attributes and NDIS 5 characteristics -------------------------

typedef enum _NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
    NdisInterfaceTurboChannel = 4,
    NdisInterfacePci = 5,
    NdisInterfacePcMcia = 8
} NDIS_INTERFACE_TYPE, *PNDIS_INTERFACE_TYPE;

#define NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT 0x00000001
#define NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT 0x00000002
#define NDIS_ATTRIBUTE_IGNORE_TOKEN_RING_ERRORS 0x00000004
#define NDIS_ATTRIBUTE_BUS_MASTER 0x00000008
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x00000010
#define NDIS_ATTRIBUTE_DESERIALIZE 0x00000020
#define NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND 0x00000040
#define NDIS_ATTRIBUTE_SURPRISE_REMOVE_OK 0x00000080
#define NDIS_ATTRIBUTE_NOT_CO_NDIS 0x00000100
#define NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS 0x00000200

// Connection-oriented entries of an NDIS 5.0 miniport: registration accepts
// them and keeps them unused.
typedef PVOID W_CO_HANDLER;

typedef struct _NDIS50_MINIPORT_CHARACTERISTICS {
    NDIS40_MINIPORT_CHARACTERISTICS Ndis40Chars;
    W_CO_HANDLER CoCreateVcHandler;
    W_CO_HANDLER CoDeleteVcHandler;
    W_CO_HANDLER CoActivateVcHandler;
    W_CO_HANDLER CoDeactivateVcHandler;
    W_CO_HANDLER CoSendPacketsHandler;
    W_CO_HANDLER CoRequestHandler;
} NDIS50_MINIPORT_CHARACTERISTICS, *PNDIS50_MINIPORT_CHARACTERISTICS;
NT_ASSERT_LAYOUT(FIELD_OFFSET(NDIS50_MINIPORT_CHARACTERISTICS, CoCreateVcHandler) == 72);
NT_ASSERT_LAYOUT(sizeof(NDIS50_MINIPORT_CHARACTERISTICS) == 96);

typedef struct _NDIS51_MINIPORT_CHARACTERISTICS {
    NDIS50_MINIPORT_CHARACTERISTICS Ndis50Chars;
    PVOID CancelSendPacketsHandler;
    PVOID PnPEventNotifyHandler;
    PVOID AdapterShutdownHandler;
    PVOID Reserved1;
    PVOID Reserved2;
    PVOID Reserved3;
    PVOID Reserved4;
} NDIS51_MINIPORT_CHARACTERISTICS, *PNDIS51_MINIPORT_CHARACTERISTICS;
NT_ASSERT_LAYOUT(sizeof(NDIS51_MINIPORT_CHARACTERISTICS) == 124);

NT_BEGIN_DECLS

// ---- Miniport side -----------------------------------------------------------

// Registers an ordinary miniport driver. Accepts 3.0, 4.0, 5.0 and 5.1
// characteristics (the MajorNdisVersion and MinorNdisVersion of the 3.0
// part); the length must cover the version's structure. NDIS calls the
// initialize handler for each adapter the system starts.
NTKERNELAPI NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                                    PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                                    UINT CharacteristicsLength);
// From the initialize handler only: the context NDIS passes to every
// handler of the adapter afterwards.
NTKERNELAPI void NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                            UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                                            NDIS_INTERFACE_TYPE AdapterType);
NTKERNELAPI void NTAPI NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                          BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType);
// Complete the query or set the miniport answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisMQueryInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
NTKERNELAPI void NTAPI NdisMSetInformationComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status);
// A status indication goes to every protocol with an open binding to the
// adapter; the status-complete follows it.
NTKERNELAPI void NTAPI NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                                           PVOID StatusBuffer, UINT StatusBufferSize);
NTKERNELAPI void NTAPI NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle);
// Completes the reset the miniport answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status,
                                          BOOLEAN AddressingReset);

// ---- Intermediate drivers ---------------------------------------------------

// Starts the virtual adapter DriverInstance of a layered miniport; NDIS
// calls its initialize handler with the media it may choose from. The
// answer says whether the instance was accepted; an initialisation that
// fails leaves no adapter.
NTKERNELAPI NDIS_STATUS NTAPI NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE DriverHandle,
                                                               PNDIS_STRING DriverInstance,
                                                               NDIS_HANDLE DeviceContext);
NTKERNELAPI NDIS_STATUS NTAPI NdisIMInitializeDeviceInstance(NDIS_HANDLE DriverHandle,
                                                             PNDIS_STRING DriverInstance);
// Withdraws an instance whose initialisation has not run yet.
NTKERNELAPI NDIS_STATUS NTAPI NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE DriverHandle,
                                                                   PNDIS_STRING DeviceInstance);
// Unbinds the protocols above the virtual adapter, then calls its halt
// handler.
NTKERNELAPI NDIS_STATUS NTAPI NdisIMDeInitializeDeviceInstance(NDIS_HANDLE NdisMiniportHandle);
NTKERNELAPI NDIS_HANDLE NTAPI NdisIMGetDeviceContext(NDIS_HANDLE MiniportAdapterHandle);

// ---- Protocol side ------------------------------------------------------------

// Opens the adapter AdapterName, choosing the first entry of MediumArray
// that is the adapter's medium (none: NDIS_STATUS_UNSUPPORTED_MEDIA). On
// NDIS_STATUS_PENDING the open completes through the protocol's
// OpenAdapterCompleteHandler; *NdisBindingHandle and *SelectedMediumIndex
// are written before that.
NTKERNELAPI void NTAPI NdisOpenAdapter(PNDIS_STATUS Status, PNDIS_STATUS OpenErrorStatus,
                                       PNDIS_HANDLE NdisBindingHandle, PUINT SelectedMediumIndex,
                                       PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                       NDIS_HANDLE NdisProtocolHandle, NDIS_HANDLE ProtocolBindingContext,
                                       PNDIS_STRING AdapterName, UINT OpenOptions,
                                       PSTRING AddressingInformation);
// On NDIS_STATUS_PENDING the close completes through the protocol's
// CloseAdapterCompleteHandler. The handle is dead once the close is done.
NTKERNELAPI void NTAPI NdisCloseAdapter(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
// Requests go to the miniport one at a time; a request that has to wait, or
// that the miniport pends, answers NDIS_STATUS_PENDING and completes
// through the protocol's RequestCompleteHandler.
NTKERNELAPI void NTAPI NdisRequest(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle, PNDIS_REQUEST NdisRequest);
NTKERNELAPI void NTAPI NdisReset(PNDIS_STATUS Status, NDIS_HANDLE NdisBindingHandle);
// For bind and unbind handlers that answered NDIS_STATUS_PENDING.
NTKERNELAPI void NTAPI NdisCompleteBindAdapter(NDIS_HANDLE BindAdapterContext, NDIS_STATUS Status,
                                               NDIS_STATUS OpenStatus);
NTKERNELAPI void NTAPI NdisCompleteUnbindAdapter(NDIS_HANDLE UnbindAdapterContext, NDIS_STATUS Status);
// Offers the protocol again every adapter it is to be bound to and has no
// binding with; the binds are made at the next round of binds NDIS runs.
NTKERNELAPI void NTAPI NdisReEnumerateProtocolBindings(NDIS_HANDLE NdisProtocolHandle);

// ProtocolSection is the SystemSpecific1 of the bind handler. A missing key
// fails with NDIS_STATUS_FAILURE.
NTKERNELAPI void NTAPI NdisOpenProtocolConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                                     PNDIS_STRING ProtocolSection);
// A missing value, or one whose registry type does not fit ParameterType,
// fails with NDIS_STATUS_FAILURE. Integers come from REG_DWORD or from
// REG_SZ text (decimal for NdisParameterInteger, hexadecimal for
// NdisParameterHexInteger); a string request of a REG_MULTI_SZ answers its
// first string.
NTKERNELAPI void NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                             NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                             NDIS_PARAMETER_TYPE ParameterType);
NTKERNELAPI void NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

NT_END_DECLS

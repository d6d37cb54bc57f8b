// Kernel registry interface: object attributes, key access rights, value
// types, the key and value information classes with their 32-bit layouts,
// the Zw* key routines and the Rtl registry helpers.
//
// Every routine here runs at PASSIVE_LEVEL only.
#pragma once
#include <nt/ntdef.h>

// ---- Object attributes --------------------------------------------------

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
NT_ASSERT_LAYOUT(sizeof(OBJECT_ATTRIBUTES) == 24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(OBJECT_ATTRIBUTES, RootDirectory) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(OBJECT_ATTRIBUTES, ObjectName) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(OBJECT_ATTRIBUTES, Attributes) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(OBJECT_ATTRIBUTES, SecurityDescriptor) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(OBJECT_ATTRIBUTES, SecurityQualityOfService) == 20);

#define InitializeObjectAttributes(p, n, a, r, s)     \
    do {                                              \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
        (p)->RootDirectory = (r);                     \
        (p)->Attributes = (a);                        \
        (p)->ObjectName = (n);                        \
        (p)->SecurityDescriptor = (s);                \
        (p)->SecurityQualityOfService = NULL;         \
    } while (0)

// ---- Access rights ------------------------------------------------------
// The standard and generic rights are shared with other object kinds.

#ifndef DELETE
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define MAXIMUM_ALLOWED 0x02000000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_READ \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
#define KEY_ALL_ACCESS                                                                       \
    ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |          \
      KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) &                              \
     ~SYNCHRONIZE)

// ---- Value types --------------------------------------------------------

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// ---- Create options and dispositions ------------------------------------

#define REG_OPTION_RESERVED 0x00000000L
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L

#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// ---- Key information ----------------------------------------------------

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
    KeyCachedInformation = 4,
    KeyFlagsInformation = 5,
    KeyVirtualizationInformation = 6,
    KeyHandleTagsInformation = 7,
    MaxKeyInfoClass,
    // Callers may pass any 32-bit number; the type must hold it.
    KeyInformationClassAnyValue_ = 0x7FFFFFFF,
} KEY_INFORMATION_CLASS;
NT_ASSERT_LAYOUT(sizeof(KEY_INFORMATION_CLASS) == 4);

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // not terminated
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_BASIC_INFORMATION, LastWriteTime) == 0);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_BASIC_INFORMATION, TitleIndex) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_BASIC_INFORMATION, NameLength) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_BASIC_INFORMATION, Name) == 16);
NT_ASSERT_LAYOUT(sizeof(KEY_BASIC_INFORMATION) == 24);

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // from the start of the structure; 0xFFFFFFFF when no class
    ULONG ClassLength;  // bytes
    ULONG NameLength;   // bytes
    WCHAR Name[1];      // the name, then the class
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NODE_INFORMATION, TitleIndex) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassOffset) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NODE_INFORMATION, ClassLength) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NODE_INFORMATION, NameLength) == 20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NODE_INFORMATION, Name) == 24);
NT_ASSERT_LAYOUT(sizeof(KEY_NODE_INFORMATION) == 32);

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // 0xFFFFFFFF when no class
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;       // longest subkey name, bytes
    ULONG MaxClassLen;      // longest subkey class, bytes
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;  // bytes
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, TitleIndex) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassOffset) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, ClassLength) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, SubKeys) == 20);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxNameLen) == 24);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxClassLen) == 28);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, Values) == 32);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueNameLen) == 36);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, MaxValueDataLen) == 40);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_FULL_INFORMATION, Class) == 44);
NT_ASSERT_LAYOUT(sizeof(KEY_FULL_INFORMATION) == 48);

typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // the key's full path, not terminated
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_NAME_INFORMATION, Name) == 4);
NT_ASSERT_LAYOUT(sizeof(KEY_NAME_INFORMATION) == 8);

// ---- Value information --------------------------------------------------

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
    KeyValueFullInformationAlign64 = 3,
    KeyValuePartialInformationAlign64 = 4,
    MaxKeyValueInfoClass,
    KeyValueInformationClassAnyValue_ = 0x7FFFFFFF,
} KEY_VALUE_INFORMATION_CLASS;
NT_ASSERT_LAYOUT(sizeof(KEY_VALUE_INFORMATION_CLASS) == 4);

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, TitleIndex) == 0);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Type) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, NameLength) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
NT_ASSERT_LAYOUT(sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the structure, after the name, 4-aligned
    ULONG DataLength;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, TitleIndex) == 0);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Type) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataLength) == 12);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, NameLength) == 16);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20);
NT_ASSERT_LAYOUT(sizeof(KEY_VALUE_FULL_INFORMATION) == 24);

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex) == 0);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Type) == 4);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8);
NT_ASSERT_LAYOUT(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
NT_ASSERT_LAYOUT(sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);

// ---- Rtl registry helpers -----------------------------------------------

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

NT_BEGIN_DECLS

NTKERNELAPI NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes);
NTKERNELAPI NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex,
                                       PUNICODE_STRING Class, ULONG CreateOptions,
                                       PULONG Disposition);
NTKERNELAPI NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                           PVOID KeyValueInformation, ULONG Length,
                                           PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                                         ULONG TitleIndex, ULONG Type, PVOID Data,
                                         ULONG DataSize);
NTKERNELAPI NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTKERNELAPI NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index,
                                          KEY_INFORMATION_CLASS KeyInformationClass,
                                          PVOID KeyInformation, ULONG Length,
                                          PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwEnumerateValueKey(
    HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
    PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                                      PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTKERNELAPI NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle);
NTKERNELAPI NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle);
// Closes any kernel handle.
NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

// RelativeTo is one of the RTL_REGISTRY_* bases, or RTL_REGISTRY_HANDLE with
// Path being an open key handle.
NTKERNELAPI NTSTATUS NTAPI RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path,
                                                  PCWSTR ValueName);
NTKERNELAPI NTSTATUS NTAPI RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path,
                                                 PCWSTR ValueName, ULONG ValueType,
                                                 PVOID ValueData, ULONG ValueLength);

NT_END_DECLS

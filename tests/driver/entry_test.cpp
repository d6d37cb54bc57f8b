// The driver loaded into the platform and unloaded again: configuration,
// registrations, the control device, installation state, and nothing left.
#include <gtest/gtest.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/ndis.h>
#include <platform/registry.h>
#include <platform/verifier.h>

#include <cstring>

#include "context.h"
#include "dispatch.h"
#include "entry.h"
#include "handlers.h"
#include "list.h"
#include "packet.h"
#include "registry_fixture.h"
#include "tags.h"
#include "win2000/promain.h"

namespace reg = platform::registry;
using platform::verifier::Allocation;
using vok_test::kParametersPath;
using vok_test::kServicePath;

namespace {

class DriverLoad : public ::testing::Test {
protected:
    PDRIVER_OBJECT driver = nullptr;

    void SetUp() override { reg::reset(); }
    void TearDown() override
    {
        if (driver != nullptr) unload();
        EXPECT_EQ(DrvContext, nullptr);
        EXPECT_EQ(reg::openKeyHandles(), 0u);
        reg::reset();
    }
    void load(const std::string& body)
    {
        auto error = reg::loadText("Windows Registry Editor Version 5.00\n\n" + body, "scene.reg");
        ASSERT_FALSE(error) << error->message();
    }
    NTSTATUS start()
    {
        NTSTATUS status = platform::loader::loadDriver("VOK", DriverEntry, &driver);
        if (!NT_SUCCESS(status)) driver = nullptr;
        return status;
    }
    // Anything the driver leaves registered is reported to the verifier,
    // which fails the test.
    void unload()
    {
        EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
        driver = nullptr;
    }
};

const char* kLinkedPublicParameters =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
    "\"MtuAdjustment\"=dword:00000028\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order\\Plugin1]\n"
    "\"Name\"=\"alpha\"\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A1}]\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters]\n"
    "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,65,00,67,00,69,00,73,00,74,00,72,00,79,00,5c,00,4d,00,61,00,"
    "63,00,68,00,69,00,6e,00,65,00,5c,00,53,00,59,00,53,00,54,00,45,00,4d,00,5c,00,43,00,75,00,72,00,72,00,"
    "65,00,6e,00,74,00,43,00,6f,00,6e,00,74,00,72,00,6f,00,6c,00,53,00,65,00,74,00,5c,00,53,00,65,00,72,00,"
    "76,00,69,00,63,00,65,00,73,00,5c,00,56,00,4f,00,4b,00,5c,00,50,00,61,00,72,00,61,00,6d,00,65,00,74,00,"
    "65,00,72,00,73,00\n";

}  // namespace

TEST_F(DriverLoad, EmptyRegistryStartsAndUnloadsCleanly)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ASSERT_NE(DrvContext, nullptr);
    EXPECT_EQ(DrvContext->initialized, 1u);
    EXPECT_EQ(reg::valueNames(kParametersPath).size(), 12u);
    EXPECT_EQ(reg::readDword(kParametersPath, "PacketPoolSize"), 768u);
    EXPECT_EQ(reg::readString(kServicePath, "Version"), "2.5.0.1");

    // NDIS registrations: layered miniport and protocol, associated.
    auto protocol = platform::ndis::findProtocol("VOK");
    ASSERT_TRUE(protocol);
    EXPECT_EQ(protocol->handle, DrvContext->protocolHandle);
    EXPECT_EQ(protocol->miniportDriver, DrvContext->miniportDriverHandle);
    EXPECT_NE(protocol->characteristics.ReceivePacketHandler, nullptr);
    bool layered = false;
    for (const auto& m : platform::ndis::miniportDrivers())
        if (m.handle == DrvContext->miniportDriverHandle) layered = m.layered;
    EXPECT_TRUE(layered);

    // The driver object's four entries go to the dispatch routine; the
    // routines NDIS had installed are kept.
    for (int major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL})
        EXPECT_EQ(driver->MajorFunction[major], DrvDispatch) << major;
    EXPECT_NE(DrvContext->savedCreate, nullptr);

    // The SystemHandle's pools.
    EXPECT_NE(DrvContext->systemHandle->packetPool, nullptr);
    EXPECT_EQ(DrvContext->packetPoolCopy, DrvContext->systemHandle->packetPool);
    bool sawPacketPool = false;
    for (const auto& pool : platform::ndis::pools()) {
        if (pool.handle == DrvContext->systemHandle->packetPool) {
            sawPacketPool = true;
            EXPECT_EQ(pool.descriptors, 768u);
            EXPECT_EQ(pool.protocolReserved, 568u);
        }
    }
    EXPECT_TRUE(sawPacketPool);
    ASSERT_NE(DrvContext->attachmentRanking, nullptr);
    EXPECT_EQ(DrvContext->attachmentRanking[0], 1u);
    // The fifteen packet positions plugins are handed, each where the packet
    // really keeps what the word names.
    const ULONG layout[DRV_PACKET_LAYOUT_WORDS] = {
        PACKET_CONTEXT_AT(publishedE0),
        PACKET_CONTEXT_AT(headerLength),
        PACKET_CONTEXT_AT(publishedE8),
        PACKET_CONTEXT_AT(publishedEC),
        PACKET_CONTEXT_AT(attributeWordF0),
        FIELD_OFFSET(NDIS_PACKET, Private.TotalLength),
        PACKET_CONTEXT_AT(currentFilter),
        FIELD_OFFSET(NDIS_PACKET, Private.Tail),
        FIELD_OFFSET(NDIS_PACKET, Private.Count),
        PACKET_CONTEXT_AT(attributeWords[1]),
        PACKET_CONTEXT_AT(attributeWords[2]),
        PACKET_CONTEXT_AT(attributeWords[3]),
        PACKET_CONTEXT_AT(headerCopy),
        PACKET_CONTEXT_AT(attributeWords[0]),
        FIELD_OFFSET(NDIS_PACKET, Private.Pool),
    };
    const ULONG published[DRV_PACKET_LAYOUT_WORDS] = {0xE0, 0xE4,  0xE8,  0xEC,  0xF0,  4,     0xC0, 0xC,
                                                      0x14, 0x114, 0x118, 0x11C, 0x120, 0x110, 0x10};
    for (ULONG i = 0; i < DRV_PACKET_LAYOUT_WORDS; ++i) {
        EXPECT_EQ(DrvContext->packetLayout[i], published[i]) << "word " << i;
        EXPECT_EQ(layout[i], published[i]) << "word " << i;
    }
    EXPECT_EQ(DrvPacketLengthOffset, 4u);

    unload();
    EXPECT_FALSE(platform::ndis::findProtocol("VOK"));
    // Unload prepares removal only where the public parameters are a link.
    EXPECT_FALSE(reg::readValue(kServicePath, "DeleteFlag"));
}

TEST_F(DriverLoad, ControlDeviceAnswersTheTools)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    platform::io::UserFile file;
    ASSERT_EQ(file.open("\\\\.\\VOK"), STATUS_SUCCESS);

    ULONG version[4] = {};
    ULONG returned = 0;
    EXPECT_EQ(file.deviceControl(IOCTL_VOK_DRIVER_VERSION, nullptr, 0, version, 15, &returned),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(returned, 0u);
    ASSERT_EQ(file.deviceControl(IOCTL_VOK_DRIVER_VERSION, nullptr, 0, version, 16, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(version[0], ULONG(DRV_VERSION_MAJOR));
    EXPECT_EQ(version[3], ULONG(DRV_VERSION_BUILD));

    UCHAR interface[4] = {};
    ASSERT_EQ(file.deviceControl(IOCTL_VOK_INTERFACE_VERSION, nullptr, 0, interface, 4, &returned), STATUS_SUCCESS);
    const UCHAR expected[4] = {0x05, 0x00, 0x02, 0x00};
    EXPECT_EQ(std::memcmp(interface, expected, 4), 0);

    ULONG count = 0xFFFF;
    ASSERT_EQ(file.deviceControl(IOCTL_VOK_PLUGIN_COUNT, nullptr, 0, &count, 4, &returned), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file.deviceControl(0x222024, nullptr, 0, &count, 4, &returned), STATUS_NOT_SUPPORTED);
    file.close();
}

TEST_F(DriverLoad, PacketPoolTooLargeFailsWithNothingLeft)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
         "\"PacketPoolSize\"=dword:7fffffff\n");
    auto before = platform::verifier::outstandingObjects().size();
    EXPECT_EQ(start(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(DrvContext, nullptr);
    EXPECT_EQ(platform::verifier::outstandingObjects().size(), before);
    // The memory check of the test support proves nothing tagged is left.
}

TEST_F(DriverLoad, DeleteFlagIsClearedAtStart)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK]\n\"DeleteFlag\"=dword:00000001\n");
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_FALSE(reg::readValue(kServicePath, "DeleteFlag"));
}

TEST_F(DriverLoad, UnloadTurnsTheLinkedPublicParametersIntoACopy)
{
    load(kLinkedPublicParameters);
    ASSERT_EQ(start(), STATUS_SUCCESS);
    // Start removed the installer's link.
    EXPECT_FALSE(reg::keyExists("\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters"));
    unload();

    load(kLinkedPublicParameters);  // the installer's link again, then unload
    ASSERT_EQ(start(), STATUS_SUCCESS);
    load("[HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters]\n"
         "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,65,00,67,00,69,00,73,00,74,00,72,00,79,00,5c,00,4d,00,61,00,"
         "63,00,68,00,69,00,6e,00,65,00,5c,00,53,00,59,00,53,00,54,00,45,00,4d,00,5c,00,43,00,75,00,72,00,72,00,"
         "65,00,6e,00,74,00,43,00,6f,00,6e,00,74,00,72,00,6f,00,6c,00,53,00,65,00,74,00,5c,00,53,00,65,00,72,00,"
         "76,00,69,00,63,00,65,00,73,00,5c,00,56,00,4f,00,4b,00,5c,00,50,00,61,00,72,00,61,00,6d,00,65,00,74,00,"
         "65,00,72,00,73,00\n");
    unload();
    const std::string publicKey = "\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters";
    EXPECT_FALSE(reg::isLink(publicKey));
    EXPECT_EQ(reg::readDword(publicKey, "MtuAdjustment"), 40u);
    EXPECT_EQ(reg::readDword(publicKey, "PacketPoolSize"), 768u);
    EXPECT_EQ(reg::readString(publicKey + "\\Order\\Plugin1", "Name"), "alpha");
    EXPECT_FALSE(reg::keyExists(publicKey + "\\Adapters"));
    EXPECT_EQ(reg::readDword(kServicePath, "DeleteFlag"), 1u);
}

TEST_F(DriverLoad, AdapterKeysAreNumberedAtStart)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{B}]\n"
         "\"enum\"=dword:00000009\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A}]\n");
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(reg::readDword(std::string(kParametersPath) + "\\Adapters\\{A}", "enum"), 1u);
    EXPECT_EQ(reg::readDword(std::string(kParametersPath) + "\\Adapters\\{B}", "enum"), 2u);
}

// Every memory and pool allocation of the start fails once in turn: the
// start either survives it or fails with STATUS_INSUFFICIENT_RESOURCES, and
// nothing is ever left behind.
TEST_F(DriverLoad, SurvivesEachAllocationFailure)
{
    for (Allocation kind : {Allocation::Memory, Allocation::PacketPool, Allocation::BufferPool}) {
        const std::size_t before = platform::verifier::allocationCount(kind);
        ASSERT_EQ(start(), STATUS_SUCCESS);
        unload();
        const std::size_t points = platform::verifier::allocationCount(kind) - before;
        ASSERT_GT(points, 0u) << "kind " << int(kind);
        for (std::size_t n = 1; n <= points; ++n) {
            reg::reset();
            platform::verifier::failAllocation({kind, n, 0, 0});
            NTSTATUS status = start();
            platform::verifier::clearFailures();
            if (NT_SUCCESS(status)) {
                unload();
            } else {
                EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "point " << n;
                EXPECT_EQ(DrvContext, nullptr) << "point " << n;
            }
            auto leaks = platform::verifier::outstandingMemory();
            for (const auto& u : leaks)
                if (platform::verifier::tagText(u.tag) == "VOK ") ADD_FAILURE() << "point " << n << " leaked";
        }
    }
}

// A protocol "VOK" already registered: the driver cannot register its own,
// fails its start with NDIS's status and leaves nothing registered.
TEST_F(DriverLoad, ProtocolRegistrationFailureEndsTheStart)
{
    static WCHAR name[] = u"VOK";
    NDIS_PROTOCOL_CHARACTERISTICS chars{};
    chars.Ndis30Chars.MajorNdisVersion = 4;
    chars.Ndis30Chars.Name = {6, 8, name};
    chars.BindAdapterHandler = [](PNDIS_STATUS s, NDIS_HANDLE, PNDIS_STRING, PVOID, PVOID) __attribute__((stdcall)) {
        *s = NDIS_STATUS_NOT_SUPPORTED;
    };
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE other = nullptr;
    NdisRegisterProtocol(&status, &other, &chars, sizeof chars);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

    EXPECT_EQ(start(), NDIS_STATUS_FAILURE);
    EXPECT_EQ(DrvContext, nullptr);
    EXPECT_TRUE(platform::ndis::miniportDrivers().empty());
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());

    NdisDeregisterProtocol(&status, other);
}

// The removal request with no plugin: the driver stops taking binds and
// registrations, answers STATUS_NOT_SUPPORTED (removal is left to unload)
// and, with no Binding left, takes its control device away.
TEST_F(DriverLoad, DetachRequestWithoutPluginsDeregistersTheControlDevice)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    platform::io::UserFile file;
    ASSERT_EQ(file.open("\\\\.\\VOK"), STATUS_SUCCESS);
    ULONG returned = 0xFFFF;
    EXPECT_EQ(file.deviceControl(IOCTL_VOK_DETACH_ALL, nullptr, 0, nullptr, 0, &returned), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    file.close();
    EXPECT_EQ(DrvContext->unloading, 1);
    EXPECT_EQ(DrvContext->controlDeviceHandle, nullptr);
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
    platform::io::UserFile again;
    EXPECT_NE(again.open("\\\\.\\VOK"), STATUS_SUCCESS);
    // Removal is prepared by the unload, which finds no device to deregister.
}

// The control device's table: every major function up to IRP_MJ_SET_QUOTA
// reaches the driver's dispatch, IRP_MJ_PNP none (NDIS refuses it).
TEST_F(DriverLoad, ControlDeviceTableLeavesPnpToNobody)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\VOK");
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &fileObject, &device), STATUS_SUCCESS);
    const struct {
        UCHAR major;
        NTSTATUS expected;
    } cases[] = {
        {IRP_MJ_READ, STATUS_NOT_SUPPORTED},
        {IRP_MJ_CLEANUP, STATUS_SUCCESS},
        {IRP_MJ_SET_QUOTA, STATUS_NOT_SUPPORTED},
        {IRP_MJ_PNP, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        PIRP irp = IoAllocateIrp(device->StackSize + 1, FALSE);
        ASSERT_NE(irp, nullptr);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = c.major;
        next->FileObject = fileObject;
        IoSetCompletionRoutine(
            irp, [](PDEVICE_OBJECT, PIRP, PVOID) __attribute__((stdcall)) -> NTSTATUS {
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(device, irp), c.expected) << int(c.major);
        IoFreeIrp(irp);
    }
    ObDereferenceObject(fileObject);
}

// A plugin still registered: the unload leaves everything in place (the
// protocol, the control device, the context) until it has gone.
TEST_F(DriverLoad, UnloadWaitsForThePluginsToGo)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    PluginRegistration plugin{};
    plugin.tag = TagPlugin;
    List* plugins = DrvContext->pluginList;
    WinLockAcquire(&plugins->lock);
    ListInsertTail(plugins, &plugin);
    WinLockRelease(&plugins->lock);

    DriverContext* context = DrvContext;
    EXPECT_NE(ProDeregisterProtocol(), NDIS_STATUS_SUCCESS);
    DrvUnload(driver);
    EXPECT_EQ(DrvContext, context);
    EXPECT_EQ(context->initialized, 1u);
    EXPECT_NE(context->protocolHandle, nullptr);
    EXPECT_TRUE(platform::ndis::findProtocol("VOK"));
    EXPECT_NE(context->controlDeviceHandle, nullptr);
    EXPECT_EQ(platform::ndis::registeredDevices().size(), 1u);
    EXPECT_FALSE(reg::readValue(kServicePath, "DeleteFlag"));

    WinLockAcquire(&plugins->lock);
    ListRemove(plugins, &plugin);
    WinLockRelease(&plugins->lock);
    // TearDown's unload now takes everything down.
}

// The control device cannot be registered (its DOS name is taken): the start
// fails with that status and undoes all it made.
TEST_F(DriverLoad, ControlDeviceFailureUnwindsTheStart)
{
    UNICODE_STRING dosName, target;
    RtlInitUnicodeString(&dosName, u"\\DosDevices\\VOK");
    RtlInitUnicodeString(&target, u"\\Device\\Elsewhere");
    ASSERT_EQ(IoCreateSymbolicLink(&dosName, &target), STATUS_SUCCESS);
    const NTSTATUS status = start();
    IoDeleteSymbolicLink(&dosName);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(DrvContext, nullptr);
    EXPECT_FALSE(platform::ndis::findProtocol("VOK"));
    EXPECT_TRUE(platform::ndis::miniportDrivers().empty());
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
    // The test support's memory check proves nothing tagged is left.
}

TEST_F(DriverLoad, InternalRequestsAnswerSuccessWhateverTheResult)
{
    ASSERT_EQ(start(), STATUS_SUCCESS);
    PFILE_OBJECT fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\VOK");
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &fileObject, &device), STATUS_SUCCESS);
    struct Case {
        ULONG code;
        PVOID userBuffer;
        NTSTATUS expected;
    };
    ULONG record[32] = {};
    // 0x101 is a direct-I/O code, which the platform's request builder does
    // not make; the dispatch treats it as "nothing" all the same.
    const Case cases[] = {
        // Registration is refused (no plugin interface yet): the request still succeeds.
        {IOCTL_VOK_REGISTER_PLUGIN, record, STATUS_SUCCESS},
        {IOCTL_VOK_REGISTER_PLUGIN, reinterpret_cast<PVOID>(0x10), STATUS_SUCCESS},  // invalid pointer
        {0x103, nullptr, STATUS_SUCCESS},                                              // unknown code
    };
    for (const Case& c : cases) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, nullptr, 0, c.userBuffer, 0, TRUE, &done, &io);
        EXPECT_NE(irp, nullptr) << std::hex << c.code;
        if (irp == nullptr) continue;
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(io.Status, c.expected) << std::hex << c.code;
    }
    ObDereferenceObject(fileObject);
}

// NDIS registration: characteristics checks, the records the host can query,
// NDIS's routines in the driver object, devices registered through NDIS, and
// packet and buffer pools with the low-resource simulation.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/ndis.h>
#include <platform/verifier.h>

#include <cstring>
#include <thread>

using platform::verifier::Allocation;
using platform::verifier::ExpectViolations;

namespace {

UNICODE_STRING us(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(text));
    return s;
}

// Stub handlers; registration only stores them.
NDIS_STATUS NTAPI mpInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT, NDIS_HANDLE, NDIS_HANDLE) { return 0; }
void NTAPI mpHalt(NDIS_HANDLE) {}
NDIS_STATUS NTAPI mpQuery(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return 0; }
NDIS_STATUS NTAPI mpReset(PBOOLEAN, NDIS_HANDLE) { return 0; }
NDIS_STATUS NTAPI mpSend(NDIS_HANDLE, PNDIS_PACKET, UINT) { return 0; }
void NTAPI ptBind(PNDIS_STATUS, NDIS_HANDLE, PNDIS_STRING, PVOID, PVOID) {}
void NTAPI ptUnbind(PNDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE) {}

NDIS40_MINIPORT_CHARACTERISTICS miniportChars()
{
    NDIS40_MINIPORT_CHARACTERISTICS c{};
    c.Ndis30Chars.MajorNdisVersion = 4;
    c.Ndis30Chars.InitializeHandler = mpInitialize;
    c.Ndis30Chars.HaltHandler = mpHalt;
    c.Ndis30Chars.QueryInformationHandler = mpQuery;
    c.Ndis30Chars.SetInformationHandler = mpQuery;
    c.Ndis30Chars.ResetHandler = mpReset;
    c.Ndis30Chars.SendHandler = mpSend;
    return c;
}

NDIS40_PROTOCOL_CHARACTERISTICS protocolChars(UNICODE_STRING* name)
{
    NDIS40_PROTOCOL_CHARACTERISTICS c{};
    c.Ndis30Chars.MajorNdisVersion = 4;
    c.Ndis30Chars.Name = *name;
    c.BindAdapterHandler = ptBind;
    c.UnbindAdapterHandler = ptUnbind;
    return c;
}

// A driver whose DriverEntry registers nothing: the tests register by hand.
NTSTATUS NTAPI emptyEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
void NTAPI unloadNothing(PDRIVER_OBJECT) {}

class NdisRegistration : public ::testing::Test {
protected:
    PDRIVER_OBJECT driver = nullptr;
    NDIS_HANDLE wrapper = nullptr;
    UNICODE_STRING path = us(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\NdisReg");

    void SetUp() override
    {
        ASSERT_EQ(platform::loader::loadDriver("NdisReg", emptyEntry, &driver), STATUS_SUCCESS);
        NdisInitializeWrapper(&wrapper, driver, &path, nullptr);
        ASSERT_NE(wrapper, nullptr);
        driver->DriverUnload = unloadNothing;
    }

    void TearDown() override
    {
        NdisTerminateWrapper(wrapper, nullptr);
        EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
    }
};

TEST_F(NdisRegistration, MiniportCharacteristicsAreChecked)
{
    struct Case {
        const char* what;
        UCHAR major, minor;
        UINT length;
        bool dropReset;
        NDIS_STATUS status;
    } cases[] = {
        {"4.0, 72 bytes", 4, 0, 72, false, NDIS_STATUS_SUCCESS},
        {"4.0, one byte short", 4, 0, 71, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"4.0, the 3.0 length", 4, 0, 60, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"3.0, 60 bytes", 3, 0, 60, false, NDIS_STATUS_SUCCESS},
        {"5.0", 5, 0, 72, false, NDIS_STATUS_BAD_VERSION},
        {"4.1", 4, 1, 72, false, NDIS_STATUS_BAD_VERSION},
        {"no reset handler", 4, 0, 72, true, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NDIS40_MINIPORT_CHARACTERISTICS chars = miniportChars();
        chars.Ndis30Chars.MajorNdisVersion = c.major;
        chars.Ndis30Chars.MinorNdisVersion = c.minor;
        if (c.dropReset) chars.Ndis30Chars.ResetHandler = nullptr;
        NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(1);
        EXPECT_EQ(NdisIMRegisterLayeredMiniport(wrapper, &chars, c.length, &handle), c.status);
        EXPECT_EQ(handle != nullptr, c.status == NDIS_STATUS_SUCCESS);
        if (handle != nullptr) {
            // One miniport per wrapper: start again with a fresh wrapper.
            NdisTerminateWrapper(wrapper, nullptr);
            NdisInitializeWrapper(&wrapper, driver, &path, nullptr);
        }
    }
    EXPECT_TRUE(platform::ndis::miniportDrivers().empty());
}

TEST_F(NdisRegistration, ProtocolCharacteristicsAreChecked)
{
    UNICODE_STRING name = us(u"Proto");
    UNICODE_STRING empty = us(u"");
    struct Case {
        const char* what;
        UCHAR major;
        UINT length;
        UNICODE_STRING* name;
        NDIS_STATUS status;
    } cases[] = {
        {"4.0, 76 bytes", 4, 76, &name, NDIS_STATUS_SUCCESS},
        {"4.0, 75 bytes", 4, 75, &name, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"3.0, 56 bytes", 3, 56, &name, NDIS_STATUS_SUCCESS},
        {"3.0, 55 bytes", 3, 55, &name, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"2.0", 2, 76, &name, NDIS_STATUS_BAD_VERSION},
        {"no name", 4, 76, &empty, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NDIS40_PROTOCOL_CHARACTERISTICS chars = protocolChars(c.name);
        chars.Ndis30Chars.MajorNdisVersion = c.major;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(1);
        NdisRegisterProtocol(&status, &handle, &chars, c.length);
        EXPECT_EQ(status, c.status);
        if (status == NDIS_STATUS_SUCCESS) {
            NdisDeregisterProtocol(&status, handle);
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
    }
    EXPECT_TRUE(platform::ndis::protocols().empty());
}

TEST_F(NdisRegistration, RecordsAreQueryableAndAssociated)
{
    NDIS40_MINIPORT_CHARACTERISTICS mchars = miniportChars();
    NDIS_HANDLE miniport = nullptr;
    ASSERT_EQ(NdisIMRegisterLayeredMiniport(wrapper, &mchars, sizeof mchars, &miniport), NDIS_STATUS_SUCCESS);
    WCHAR nameText[] = {'V', 'O', 'K'};
    UNICODE_STRING name{6, 8, nameText};
    NDIS40_PROTOCOL_CHARACTERISTICS pchars = protocolChars(&name);
    NDIS_STATUS status;
    NDIS_HANDLE protocol = nullptr;
    NdisRegisterProtocol(&status, &protocol, &pchars, sizeof pchars);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    nameText[0] = 'X';  // NDIS keeps its own copy of the name

    NDIS_HANDLE second = nullptr;
    NdisRegisterProtocol(&status, &second, &pchars, sizeof pchars);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the caller's name now reads XOK";
    NdisDeregisterProtocol(&status, second);
    nameText[0] = 'v';
    NdisRegisterProtocol(&status, &second, &pchars, sizeof pchars);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE) << "names are unique regardless of case";

    NdisIMAssociateMiniport(miniport, protocol);
    auto found = platform::ndis::findProtocol("vok");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "VOK");
    EXPECT_EQ(found->handle, protocol);
    EXPECT_EQ(found->driver, nullptr) << "registered outside any driver's code";
    EXPECT_EQ(found->characteristics.BindAdapterHandler, ptBind);
    EXPECT_EQ(found->miniportDriver, miniport);
    auto miniports = platform::ndis::miniportDrivers();
    ASSERT_EQ(miniports.size(), 1u);
    EXPECT_EQ(miniports[0].handle, miniport);
    EXPECT_EQ(miniports[0].protocol, protocol);
    EXPECT_EQ(miniports[0].characteristics.Ndis30Chars.SendHandler, mpSend);
    EXPECT_TRUE(miniports[0].layered);

    NdisDeregisterProtocol(&status, protocol);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(platform::ndis::miniportDrivers()[0].protocol, nullptr);
    ExpectViolations expect;
    NdisDeregisterProtocol(&status, protocol);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_TRUE(expect.sawRoutine("NdisDeregisterProtocol"));
}

TEST_F(NdisRegistration, MiniportRegistrationInstallsNdisRoutinesAndUnload)
{
    PDRIVER_DISPATCH before = driver->MajorFunction[IRP_MJ_CREATE];
    NDIS40_MINIPORT_CHARACTERISTICS chars = miniportChars();
    NDIS_HANDLE miniport = nullptr;
    ASSERT_EQ(NdisIMRegisterLayeredMiniport(wrapper, &chars, sizeof chars, &miniport), NDIS_STATUS_SUCCESS);
    for (int major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
        EXPECT_NE(driver->MajorFunction[major], before) << major;
        EXPECT_NE(driver->MajorFunction[major], nullptr) << major;
    }
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], before);
    EXPECT_NE(driver->DriverUnload, unloadNothing);
}

// The control device pattern: NDIS's routines saved, the driver object's
// entries rerouted to the driver, other devices forwarded to NDIS.
struct ControlDriver {
    PDRIVER_DISPATCH savedCreate = nullptr;
    PDEVICE_OBJECT control = nullptr;
    int ownRequests = 0;
};
ControlDriver control;

NTSTATUS NTAPI controlDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device != control.control && stack->MajorFunction == IRP_MJ_CREATE) return control.savedCreate(device, irp);
    ++control.ownRequests;
    NTSTATUS status = STATUS_SUCCESS;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = 0x00020005;
        irp->IoStatus.Information = 4;
    } else {
        irp->IoStatus.Information = 0;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(NdisRegistration, RegisteredDeviceIsReachableByNameAndDosName)
{
    control = ControlDriver{};
    NDIS40_MINIPORT_CHARACTERISTICS chars = miniportChars();
    NDIS_HANDLE miniport = nullptr;
    ASSERT_EQ(NdisIMRegisterLayeredMiniport(wrapper, &chars, sizeof chars, &miniport), NDIS_STATUS_SUCCESS);
    control.savedCreate = driver->MajorFunction[IRP_MJ_CREATE];
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    for (int i = 0; i < IRP_MJ_PNP; ++i) table[i] = controlDispatch;
    UNICODE_STRING name = us(u"\\Device\\NdisRegTest");
    UNICODE_STRING dos = us(u"\\DosDevices\\NdisRegTest");
    NDIS_HANDLE handle = nullptr;
    ASSERT_EQ(NdisMRegisterDevice(wrapper, &name, &dos, table, &control.control, &handle), NDIS_STATUS_SUCCESS);
    ASSERT_NE(control.control, nullptr);
    EXPECT_EQ(control.control->DriverObject, driver);

    // Before rerouting, NDIS's own routines hand the device's requests to the table.
    for (const char16_t* text : {u"\\Device\\NdisRegTest", u"\\DosDevices\\NdisRegTest"}) {
        UNICODE_STRING n = us(text);
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        ASSERT_EQ(IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
        EXPECT_EQ(device, control.control);
        ObDereferenceObject(file);
    }
    EXPECT_EQ(control.ownRequests, 6) << "create, cleanup and close, twice";

    // Rerouted: the device-control answer comes from the driver's routine.
    driver->MajorFunction[IRP_MJ_CREATE] = controlDispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = controlDispatch;
    platform::io::UserFile user;
    ASSERT_EQ(user.open("\\\\.\\NdisRegTest"), STATUS_SUCCESS);
    ULONG answer = 0, returned = 0;
    EXPECT_EQ(user.deviceControl(0x22201C, nullptr, 0, &answer, sizeof answer, &returned), STATUS_SUCCESS);
    EXPECT_EQ(answer, 0x00020005u);
    EXPECT_EQ(returned, 4u);
    user.close();

    auto registered = platform::ndis::registeredDevices();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].symbolicName, "\\DosDevices\\NdisRegTest");
    EXPECT_EQ(NdisMDeregisterDevice(handle), NDIS_STATUS_SUCCESS);
    UNICODE_STRING n = us(u"\\DosDevices\\NdisRegTest");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&n, FILE_ALL_ACCESS, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
}

TEST_F(NdisRegistration, SecondDeviceOfTheSameNameFailsAndLeavesNothing)
{
    PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    UNICODE_STRING name = us(u"\\Device\\Twice");
    UNICODE_STRING dos = us(u"\\DosDevices\\Twice");
    UNICODE_STRING otherName = us(u"\\Device\\Twice2");
    PDEVICE_OBJECT device = nullptr;
    NDIS_HANDLE handle = nullptr, second = nullptr;
    ASSERT_EQ(NdisMRegisterDevice(wrapper, &name, &dos, table, &device, &handle), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NdisMRegisterDevice(wrapper, &name, &dos, table, &device, &second), STATUS_OBJECT_NAME_COLLISION);
    // The DOS name is taken: the new device is removed again.
    EXPECT_EQ(NdisMRegisterDevice(wrapper, &otherName, &dos, table, &device, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(platform::io::devices().size(), 1u);
    EXPECT_EQ(NdisMDeregisterDevice(handle), NDIS_STATUS_SUCCESS);
}

TEST_F(NdisRegistration, RegistrationAtDispatchLevelIsReported)
{
    ExpectViolations expect;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    NDIS_STATUS status;
    NDIS_HANDLE handle = nullptr;
    UNICODE_STRING name = us(u"Raised");
    NDIS40_PROTOCOL_CHARACTERISTICS chars = protocolChars(&name);
    NdisRegisterProtocol(&status, &handle, &chars, sizeof chars);
    KfLowerIrql(old);
    EXPECT_TRUE(expect.sawRoutine("NdisRegisterProtocol"));
    if (handle != nullptr) NdisDeregisterProtocol(&status, handle);
}

// ---- Pools --------------------------------------------------------------------

TEST(NdisPool, PacketPoolDescriptorsIncludeTheReservedArea)
{
    NDIS_STATUS status;
    NDIS_HANDLE pool = nullptr;
    NdisAllocatePacketPool(&status, &pool, 768, 568);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    auto pools = platform::ndis::pools();
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_TRUE(pools[0].packets);
    EXPECT_EQ(pools[0].descriptors, 768u);
    EXPECT_EQ(pools[0].protocolReserved, 568u);
    EXPECT_GE(pools[0].descriptorSize, 0x38u + 568u);
    EXPECT_EQ(pools[0].descriptorSize % 8, 0u);
    NdisFreePacketPool(pool);
    ExpectViolations expect;
    NdisFreePacketPool(pool);
    EXPECT_TRUE(expect.sawRoutine("NdisFreePacketPool"));
}

TEST(NdisPool, PoolTooLargeFailsWithResourcesAndLeavesNothing)
{
    struct Case {
        const char* what;
        UINT descriptors, reserved;
    } cases[] = {
        {"larger than the nonpaged pool", 1000000, 568},
        {"size wraps to 0 in 32-bit arithmetic", 0x00800000, 0x178},  // 8M descriptors of 512 bytes
        {"huge reserved area", 2, 0xFFFFFFF0},
        {"both huge", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        NDIS_HANDLE pool = reinterpret_cast<NDIS_HANDLE>(1);
        NdisAllocatePacketPool(&status, &pool, c.descriptors, c.reserved);
        EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
        EXPECT_EQ(pool, nullptr);
        EXPECT_TRUE(platform::ndis::pools().empty());
    }
}

TEST(NdisPool, BufferPoolIsAccounted)
{
    NDIS_STATUS status;
    NDIS_HANDLE pool = nullptr;
    NdisAllocateBufferPool(&status, &pool, 1536);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(platform::ndis::pools().size(), 1u);
    EXPECT_FALSE(platform::ndis::pools()[0].packets);
    NdisFreeBufferPool(pool);
    EXPECT_TRUE(platform::ndis::pools().empty());
}

// Pool tags read in memory as "Test" and "VOK ".
constexpr ULONG kTest = 'T' | 'e' << 8 | 's' << 16 | ULONG('t') << 24;
constexpr ULONG kVok = 'V' | 'O' << 8 | 'K' << 16 | ULONG(' ') << 24;

TEST(LowResources, ChosenAllocationsFail)
{
    using platform::verifier::FailureRule;
    const std::size_t injected = platform::verifier::injectedFailures();
    PVOID a = nullptr, b = nullptr, c = nullptr;
    // The second allocation from now fails, and only that one.
    platform::verifier::failAllocation(FailureRule{Allocation::Memory, 2, 0, 0});
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 16, kTest), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&b, 16, kTest), NDIS_STATUS_FAILURE);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&c, 16, kTest), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(a, 16, 0);
    NdisFreeMemory(c, 16, 0);

    // Every allocation of one size and tag fails until the rules are cleared.
    platform::verifier::failAllocation(FailureRule{Allocation::Memory, 0, 24, kVok});
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 24, kVok), NDIS_STATUS_FAILURE);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 24, kVok), NDIS_STATUS_FAILURE);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 24, kTest), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(a, 24, 0);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 25, kVok), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(a, 25, 0);

    // Pools: the next packet pool fails, buffer pools are untouched.
    platform::verifier::failAllocation(FailureRule{Allocation::PacketPool, 1, 0, 0});
    NDIS_STATUS status;
    NDIS_HANDLE pool;
    NdisAllocateBufferPool(&status, &pool, 10);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    NdisFreeBufferPool(pool);
    NdisAllocatePacketPool(&status, &pool, 10, 16);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(platform::verifier::injectedFailures() - injected, 4u);

    platform::verifier::clearFailures();
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 24, kVok), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(a, 24, 0);
    const std::size_t before = platform::verifier::allocationCount(Allocation::Memory);
    EXPECT_EQ(NdisAllocateMemoryWithTag(&a, 8, kTest), NDIS_STATUS_SUCCESS);
    NdisFreeMemory(a, 8, 0);
    EXPECT_EQ(platform::verifier::allocationCount(Allocation::Memory), before + 1);
}

// An allocation made after the thread's counts went to the totals at its
// end (from the end of a thread-local record made before its first
// allocation) is counted once, and the ended thread leaves nothing that a
// later thread's counts could be read through twice.
TEST(LowResources, AnAllocationAsTheThreadEndsIsCountedOnce)
{
    struct AllocatesAtExit {
        ~AllocatesAtExit()
        {
            PVOID p = nullptr;
            EXPECT_EQ(NdisAllocateMemoryWithTag(&p, 8, kTest), NDIS_STATUS_SUCCESS);
            NdisFreeMemory(p, 8, 0);
        }
    };
    auto allocate = [](int times) {
        for (int i = 0; i < times; ++i) {
            PVOID p = nullptr;
            EXPECT_EQ(NdisAllocateMemoryWithTag(&p, 8, kTest), NDIS_STATUS_SUCCESS);
            NdisFreeMemory(p, 8, 0);
        }
    };
    const std::size_t before = platform::verifier::allocationCount(Allocation::Memory);
    std::thread([&] {
        thread_local AllocatesAtExit atExit;
        (void)atExit;
        allocate(1);  // the thread's counts are made after `atExit`, so they end first
    }).join();
    EXPECT_EQ(platform::verifier::allocationCount(Allocation::Memory), before + 2);
    for (int round = 1; round <= 3; ++round) {
        std::thread([&] { allocate(3); }).join();
        EXPECT_EQ(platform::verifier::allocationCount(Allocation::Memory), before + 2 + 3 * round) << round;
    }
}

}  // namespace

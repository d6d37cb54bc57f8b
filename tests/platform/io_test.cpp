// The I/O manager: named devices and DOS names, IRP dispatch and completion,
// buffered and internal device control, object references, kernel events.
#include <gtest/gtest.h>
#include <nt/io.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using platform::verifier::ExpectViolations;

namespace {

constexpr ULONG kReverse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPendLater = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kCompleteTwice = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverReport = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kRegister = 0x100;  // internal: the user buffer is a record pointer

// What the test driver saw.
struct Seen {
    std::vector<UCHAR> majors;
    PVOID userBuffer = nullptr;
    PVOID type3Input = nullptr;
    KPROCESSOR_MODE mode = -1;
    PFILE_OBJECT createFile = nullptr;
};
Seen seen;
PDEVICE_OBJECT testDevice = nullptr;

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI testDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    seen.majors.push_back(stack->MajorFunction);
    seen.mode = irp->RequestorMode;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        seen.createFile = stack->FileObject;
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        seen.userBuffer = irp->UserBuffer;
        return complete(irp, stack->Parameters.DeviceIoControl.IoControlCode == kRegister ? STATUS_SUCCESS
                                                                                            : STATUS_NOT_SUPPORTED);
    case IRP_MJ_DEVICE_CONTROL:
        break;
    default:
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
    const auto& io = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    switch (io.IoControlCode) {
    case kReverse: {
        // The output is the input reversed; the buffer is shared, so read all first.
        std::vector<UCHAR> in(buffer, buffer + io.InputBufferLength);
        ULONG n = std::min(io.InputBufferLength, io.OutputBufferLength);
        for (ULONG i = 0; i < n; ++i) buffer[i] = in[io.InputBufferLength - 1 - i];
        return complete(irp, STATUS_SUCCESS, n);
    }
    case kPendLater:
        IoMarkIrpPending(irp);
        std::thread([irp] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::memcpy(irp->AssociatedIrp.SystemBuffer, "late", 4);
            complete(irp, STATUS_SUCCESS, 4);
        }).detach();
        return STATUS_PENDING;
    case kCompleteTwice:
        complete(irp, STATUS_SUCCESS);
        return complete(irp, STATUS_SUCCESS);
    case kOverReport:
        return complete(irp, STATUS_SUCCESS, io.OutputBufferLength + 100);
    case kNeither:
        seen.userBuffer = irp->UserBuffer;
        seen.type3Input = io.Type3InputBuffer;
        return complete(irp, STATUS_SUCCESS);
    default:
        return complete(irp, STATUS_NOT_SUPPORTED);
    }
}

UNICODE_STRING us(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(text));
    return s;
}

void NTAPI testUnload(PDRIVER_OBJECT)
{
    UNICODE_STRING link = us(u"\\DosDevices\\IoTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(testDevice);
    testDevice = nullptr;
}

NTSTATUS NTAPI testEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name = us(u"\\Device\\IoTest");
    UNICODE_STRING link = us(u"\\DosDevices\\IoTest");
    NTSTATUS status = IoCreateDevice(driver, 16, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &testDevice);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(testDevice);
        return status;
    }
    for (PDRIVER_DISPATCH& slot : driver->MajorFunction) slot = testDispatch;
    driver->DriverUnload = testUnload;
    return STATUS_SUCCESS;
}

void NTAPI unloadNothing(PDRIVER_OBJECT) {}

NTSTATUS NTAPI takeBack(PDEVICE_OBJECT, PIRP, PVOID context)
{
    ++*static_cast<int*>(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IoTest : public ::testing::Test {
protected:
    PDRIVER_OBJECT driver = nullptr;
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;

    void SetUp() override
    {
        seen = Seen{};
        ASSERT_EQ(platform::loader::loadDriver("IoTest", testEntry, &driver), STATUS_SUCCESS);
        UNICODE_STRING name = us(u"\\Device\\IoTest");
        ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (file != nullptr) ObDereferenceObject(file);
        if (driver != nullptr) {
            EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
        }
    }

    // Sends a device control the way a kernel caller does and waits for it.
    NTSTATUS send(ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength, BOOLEAN internal,
                  IO_STATUS_BLOCK* iosb)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, internal, &event, iosb);
        if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb->Status;
        }
        EXPECT_EQ(KeReadStateEvent(&event), 1) << "completion signals the caller's event";
        return status;
    }
};

TEST_F(IoTest, OpenSendsCreateAndCleanupAndTheLastReferenceSendsClose)
{
    EXPECT_EQ(device, testDevice);
    EXPECT_EQ(seen.createFile, file);
    EXPECT_EQ(seen.majors, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    EXPECT_EQ(device->ReferenceCount, 1);
    ObReferenceObject(file);
    ObDereferenceObject(file);
    EXPECT_EQ(seen.majors.size(), 2u) << "still referenced: no close yet";
    ObDereferenceObject(file);
    file = nullptr;
    EXPECT_EQ(seen.majors.back(), IRP_MJ_CLOSE);
    EXPECT_EQ(device->ReferenceCount, 0);
}

TEST_F(IoTest, NamesResolveThroughDosNamesCaseInsensitively)
{
    struct Case {
        const char16_t* name;
        NTSTATUS status;
    } cases[] = {
        {u"\\Device\\IoTest", STATUS_SUCCESS},
        {u"\\device\\iotest", STATUS_SUCCESS},
        {u"\\DosDevices\\IoTest", STATUS_SUCCESS},
        {u"\\??\\IOTEST", STATUS_SUCCESS},
        {u"\\GLOBAL??\\IoTest", STATUS_SUCCESS},
        {u"\\Device\\IoTes", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\DosDevices\\Nothing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"IoTest", STATUS_OBJECT_PATH_SYNTAX_BAD},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name = us(c.name);
        PFILE_OBJECT f = nullptr;
        PDEVICE_OBJECT d = nullptr;
        EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &f, &d), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(d, testDevice);
            ObDereferenceObject(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(d, nullptr);
        }
    }
}

TEST_F(IoTest, BufferedDeviceControlRoundTrip)
{
    UCHAR in[5] = {1, 2, 3, 4, 5};
    UCHAR out[8] = {};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(send(kReverse, in, sizeof in, out, sizeof out, FALSE, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    const UCHAR expected[8] = {5, 4, 3, 2, 1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
    EXPECT_EQ(seen.mode, KernelMode);
}

TEST_F(IoTest, PendingRequestCompletesFromAnotherThread)
{
    char out[4] = {};
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(send(kPendLater, nullptr, 0, out, sizeof out, FALSE, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::memcmp(out, "late", 4), 0);
}

TEST_F(IoTest, InternalDeviceControlCarriesTheUserBufferPointer)
{
    int record = 42;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(send(kRegister, nullptr, 0, &record, sizeof record, TRUE, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(seen.userBuffer, &record);
    EXPECT_EQ(seen.majors.back(), IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(record, 42) << "nothing reported: nothing copied back";
}

TEST_F(IoTest, MethodNeitherPassesBothPointers)
{
    int in = 1, out = 2;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(send(kNeither, &in, sizeof in, &out, sizeof out, FALSE, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(seen.type3Input, &in);
    EXPECT_EQ(seen.userBuffer, &out);
}

TEST_F(IoTest, DirectMethodsAreNotBuilt)
{
    ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char out[4];
    EXPECT_EQ(IoBuildDeviceIoControlRequest(code, device, nullptr, 0, out, 4, FALSE, &event, &iosb), nullptr);
}

TEST_F(IoTest, CompletingTwiceIsReported)
{
    IO_STATUS_BLOCK iosb{};
    UCHAR out[4] = {};
    ExpectViolations expect;
    EXPECT_EQ(send(kCompleteTwice, nullptr, 0, out, sizeof out, FALSE, &iosb), STATUS_SUCCESS);
    EXPECT_TRUE(expect.sawRoutine("IofCompleteRequest"));
    ASSERT_EQ(expect.seen().size(), 1u);
    EXPECT_EQ(expect.seen()[0].message, "IRP completed twice");
}

TEST_F(IoTest, OutputLongerThanTheBufferIsClampedAndReported)
{
    UCHAR guard[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    struct {
        UCHAR out[4];
        UCHAR after[4];
    } frame{};
    std::memcpy(frame.after, guard, 4);
    IO_STATUS_BLOCK iosb{};
    ExpectViolations expect;
    send(kOverReport, nullptr, 0, frame.out, sizeof frame.out, FALSE, &iosb);
    EXPECT_TRUE(expect.sawRoutine("IofCompleteRequest"));
    EXPECT_EQ(std::memcmp(frame.after, guard, 4), 0) << "nothing written past the caller's buffer";
}

TEST_F(IoTest, UserModeOpenByDosNameAndDeviceControl)
{
    platform::io::UserFile user;
    ASSERT_EQ(user.open("\\\\.\\IoTest"), STATUS_SUCCESS);
    EXPECT_EQ(seen.mode, UserMode);
    UCHAR in[3] = {7, 8, 9}, out[3] = {};
    ULONG returned = 0;
    EXPECT_EQ(user.deviceControl(kReverse, in, 3, out, 3, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[2], 7);
    user.close();
    EXPECT_EQ(seen.majors.back(), IRP_MJ_CLOSE);

    platform::io::UserFile missing;
    EXPECT_EQ(missing.open("\\\\.\\NoSuchDevice"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(missing.deviceControl(kReverse, in, 3, out, 3), STATUS_INVALID_HANDLE);
}

TEST_F(IoTest, HostListsDevicesAndLinks)
{
    bool found = false;
    for (const auto& d : platform::io::devices()) {
        if (d.name == "\\Device\\IoTest") {
            found = true;
            EXPECT_EQ(d.driver, "\\Driver\\IoTest");
            EXPECT_EQ(d.device, testDevice);
        }
    }
    EXPECT_TRUE(found);
    bool linked = false;
    for (const auto& l : platform::io::symbolicLinks()) linked |= l.link == "\\DosDevices\\IoTest";
    EXPECT_TRUE(linked);
}

TEST_F(IoTest, DeletedDeviceStaysAliveForItsOpenFile)
{
    UNICODE_STRING link = us(u"\\DosDevices\\IoTest");
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    IoDeleteDevice(testDevice);
    testDevice = nullptr;
    UNICODE_STRING name = us(u"\\Device\\IoTest");
    PFILE_OBJECT f;
    PDEVICE_OBJECT d;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &f, &d), STATUS_OBJECT_NAME_NOT_FOUND);
    ObDereferenceObject(file);  // the close still reaches the driver
    file = nullptr;
    EXPECT_EQ(seen.majors.back(), IRP_MJ_CLOSE);
    driver->DriverUnload = unloadNothing;
}

TEST_F(IoTest, NameCollisionsAreRefused)
{
    UNICODE_STRING name = us(u"\\Device\\IoTest");
    UNICODE_STRING link = us(u"\\DosDevices\\IOTEST");
    PDEVICE_OBJECT second = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
}

// An IRP of the caller's own: the completion routine takes it back.
TEST_F(IoTest, OwnIrpCompletionRoutineTakesItBack)
{
    PIRP irp = IoAllocateIrp(device->StackSize + 1, FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);  // the caller's own location
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_READ;
    int calls = 0;
    IoSetCompletionRoutine(irp, takeBack, &calls, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(device, irp), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    IoFreeIrp(irp);
    ExpectViolations expect;
    IoFreeIrp(irp);
    EXPECT_TRUE(expect.sawRoutine("IoFreeIrp"));
}

TEST(Io, PassiveOnlyRoutinesReportRaisedLevel)
{
    ExpectViolations expect;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    UNICODE_STRING name = us(u"\\Device\\Nowhere");
    PFILE_OBJECT f;
    PDEVICE_OBJECT d;
    EXPECT_NE(IoGetDeviceObjectPointer(&name, 0, &f, &d), STATUS_SUCCESS);
    IoDeleteSymbolicLink(&name);
    KfLowerIrql(old);
    EXPECT_TRUE(expect.sawRoutine("IoGetDeviceObjectPointer"));
    EXPECT_TRUE(expect.sawRoutine("IoDeleteSymbolicLink"));
}

TEST(Io, DereferencingANonObjectIsReported)
{
    int notAnObject = 0;
    ExpectViolations expect;
    ObDereferenceObject(&notAnObject);
    EXPECT_TRUE(expect.sawRoutine("ObfDereferenceObject"));
}

TEST(KeEvent, SynchronizationEventLetsOneWaiterThrough)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    LARGE_INTEGER tenMs;
    tenMs.QuadPart = -100000;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenMs), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
    std::thread setter([&] { KeSetEvent(&event, 0, FALSE); });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(KeEvent, NotificationEventStaysSetAndWaitingAtDispatchIsReported)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeResetEvent(&event), 1);
    ExpectViolations expect;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_TRUE(expect.seen().empty()) << "a zero timeout is allowed at DISPATCH_LEVEL";
    LARGE_INTEGER oneMs;
    oneMs.QuadPart = -10000;
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &oneMs);
    KfLowerIrql(old);
    EXPECT_TRUE(expect.sawRoutine("KeWaitForSingleObject"));
}

}  // namespace

// The driver loader: a tiny intermediate driver registers a layered
// miniport, a protocol, a control device, pools and an unload handler, and
// is unloaded again; the verifier names whatever an unload leaves behind.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/io.h>
#include <platform/loader.h>
#include <platform/ndis.h>
#include <platform/verifier.h>

#include <string>

using platform::verifier::ExpectViolations;

namespace {

NDIS_STATUS NTAPI mpInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT, NDIS_HANDLE, NDIS_HANDLE) { return 0; }
void NTAPI mpHalt(NDIS_HANDLE) {}
NDIS_STATUS NTAPI mpQuery(NDIS_HANDLE, NDIS_OID, PVOID, ULONG, PULONG, PULONG) { return 0; }
NDIS_STATUS NTAPI mpReset(PBOOLEAN, NDIS_HANDLE) { return 0; }
NDIS_STATUS NTAPI mpSend(NDIS_HANDLE, PNDIS_PACKET, UINT) { return 0; }

// What the tiny driver made, and how it should behave.
struct Tiny {
    NDIS_HANDLE wrapper = nullptr, miniport = nullptr, protocol = nullptr, device = nullptr;
    NDIS_HANDLE packetPool = nullptr, bufferPool = nullptr;
    PDRIVER_DISPATCH savedCreate = nullptr;
    PDEVICE_OBJECT control = nullptr;
    std::u16string pathSeen;
    UINT packetPoolSize = 768;
    bool unloadForgets = false;  // the unload handler releases nothing
    bool unloadCalled = false;
};
Tiny tiny;

UNICODE_STRING us(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(text));
    return s;
}

NTSTATUS NTAPI tinyDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    if (device != tiny.control && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
        return tiny.savedCreate(device, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void NTAPI tinyUnload(PDRIVER_OBJECT)
{
    tiny.unloadCalled = true;
    if (tiny.unloadForgets) return;
    NDIS_STATUS status;
    NdisDeregisterProtocol(&status, tiny.protocol);
    NdisMDeregisterDevice(tiny.device);
    NdisFreePacketPool(tiny.packetPool);
    NdisFreeBufferPool(tiny.bufferPool);
}

NTSTATUS NTAPI tinyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    tiny.pathSeen.assign(reinterpret_cast<const char16_t*>(registryPath->Buffer), registryPath->Length / 2);
    NDIS_STATUS status;
    NdisAllocatePacketPool(&status, &tiny.packetPool, tiny.packetPoolSize, 568);
    if (status != NDIS_STATUS_SUCCESS) return STATUS_INSUFFICIENT_RESOURCES;
    NdisAllocateBufferPool(&status, &tiny.bufferPool, 1536);
    if (status != NDIS_STATUS_SUCCESS) goto freePacketPool;

    NdisInitializeWrapper(&tiny.wrapper, driver, registryPath, nullptr);
    if (tiny.wrapper == nullptr) goto freeBufferPool;
    {
        NDIS40_MINIPORT_CHARACTERISTICS mchars{};
        mchars.Ndis30Chars.MajorNdisVersion = 4;
        mchars.Ndis30Chars.InitializeHandler = mpInitialize;
        mchars.Ndis30Chars.HaltHandler = mpHalt;
        mchars.Ndis30Chars.QueryInformationHandler = mpQuery;
        mchars.Ndis30Chars.SetInformationHandler = mpQuery;
        mchars.Ndis30Chars.ResetHandler = mpReset;
        mchars.Ndis30Chars.SendHandler = mpSend;
        if (NdisIMRegisterLayeredMiniport(tiny.wrapper, &mchars, sizeof mchars, &tiny.miniport) != 0) goto terminate;
        NdisMRegisterUnloadHandler(tiny.wrapper, tinyUnload);

        UNICODE_STRING name = us(u"TINY");
        NDIS40_PROTOCOL_CHARACTERISTICS pchars{};
        pchars.Ndis30Chars.MajorNdisVersion = 4;
        pchars.Ndis30Chars.Name = name;
        NdisRegisterProtocol(&status, &tiny.protocol, &pchars, sizeof pchars);
        if (status != NDIS_STATUS_SUCCESS) goto terminate;
        NdisIMAssociateMiniport(tiny.miniport, tiny.protocol);

        tiny.savedCreate = driver->MajorFunction[IRP_MJ_CREATE];
        driver->MajorFunction[IRP_MJ_CREATE] = tinyDispatch;
        driver->MajorFunction[IRP_MJ_CLOSE] = tinyDispatch;
        PDRIVER_DISPATCH table[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
        for (int i = 0; i < IRP_MJ_PNP; ++i) table[i] = tinyDispatch;
        UNICODE_STRING deviceName = us(u"\\Device\\Tiny");
        UNICODE_STRING dosName = us(u"\\DosDevices\\Tiny");
        status = NdisMRegisterDevice(tiny.wrapper, &deviceName, &dosName, table, &tiny.control, &tiny.device);
        if (status != NDIS_STATUS_SUCCESS) {
            NdisDeregisterProtocol(&status, tiny.protocol);
            goto terminate;
        }
    }
    return STATUS_SUCCESS;

terminate:
    NdisTerminateWrapper(tiny.wrapper, nullptr);
freeBufferPool:
    NdisFreeBufferPool(tiny.bufferPool);
freePacketPool:
    NdisFreePacketPool(tiny.packetPool);
    return STATUS_INSUFFICIENT_RESOURCES;
}

bool anyKind(const char* kind)
{
    for (const auto& o : platform::verifier::outstandingObjects()) {
        if (o.kind == kind) return true;
    }
    return false;
}

TEST(Loader, ServiceKeyPath)
{
    EXPECT_EQ(platform::loader::serviceKeyPath("VOK"), u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VOK");
}

TEST(Loader, RoundTripLeavesNothing)
{
    tiny = Tiny{};
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(platform::loader::loadDriver("Tiny", tinyEntry, &driver), STATUS_SUCCESS);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(tiny.pathSeen, platform::loader::serviceKeyPath("Tiny"));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(driver->DriverName.Buffer),
                             driver->DriverName.Length / 2),
              u"\\Driver\\Tiny");

    // What the driver registered is charged to it and visible to the host.
    auto protocol = platform::ndis::findProtocol("tiny");
    ASSERT_TRUE(protocol.has_value());
    EXPECT_EQ(protocol->driver, driver);
    EXPECT_EQ(protocol->miniportDriver, tiny.miniport);
    for (const auto& pool : platform::ndis::pools()) EXPECT_EQ(pool.owner, driver);
    EXPECT_EQ(platform::loader::leftovers(driver).size(), 4u) << "protocol, device and two pools while running";

    // The control device answers by its DOS name.
    platform::io::UserFile user;
    EXPECT_EQ(user.open("\\\\.\\Tiny"), STATUS_SUCCESS);
    user.close();

    EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
    EXPECT_TRUE(tiny.unloadCalled);
    EXPECT_TRUE(platform::ndis::protocols().empty());
    EXPECT_TRUE(platform::ndis::miniportDrivers().empty());
    EXPECT_TRUE(platform::ndis::pools().empty());
    EXPECT_TRUE(platform::io::devices().empty());
    EXPECT_FALSE(anyKind("driver"));
    EXPECT_FALSE(anyKind("NDIS wrapper"));
}

TEST(Loader, UnloadThatLeavesThingsIsReportedAndCleanedUp)
{
    tiny = Tiny{};
    tiny.unloadForgets = true;
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(platform::loader::loadDriver("Tiny", tinyEntry, &driver), STATUS_SUCCESS);
    ExpectViolations expect;
    EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
    EXPECT_TRUE(tiny.unloadCalled);
    auto seen = expect.seen();
    ASSERT_EQ(seen.size(), 4u);
    std::string all;
    for (const auto& v : seen) {
        EXPECT_EQ(v.routine, "DriverUnload");
        all += v.message + "\n";
    }
    EXPECT_NE(all.find("protocol \"TINY\""), std::string::npos) << all;
    EXPECT_NE(all.find("\\Device\\Tiny"), std::string::npos) << all;
    EXPECT_NE(all.find("packet pool of 768"), std::string::npos) << all;
    EXPECT_NE(all.find("buffer pool of 1536"), std::string::npos) << all;
    EXPECT_TRUE(platform::ndis::protocols().empty());
    EXPECT_TRUE(platform::ndis::pools().empty());
    EXPECT_TRUE(platform::io::symbolicLinks().empty());
    EXPECT_TRUE(platform::io::devices().empty());
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
}

TEST(Loader, FailedEntryThatUnwindsLeavesNothing)
{
    tiny = Tiny{};
    tiny.packetPoolSize = 0x10000000;  // far beyond the nonpaged pool
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(platform::loader::loadDriver("Tiny", tinyEntry, &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(tiny.unloadCalled);
    EXPECT_FALSE(anyKind("driver"));
}

NTSTATUS NTAPI leakyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NDIS_STATUS status;
    NdisAllocateBufferPool(&status, &tiny.bufferPool, 4);
    return STATUS_UNSUCCESSFUL;
}

TEST(Loader, FailedEntryThatLeavesThingsIsReported)
{
    ExpectViolations expect;
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(platform::loader::loadDriver("Leaky", leakyEntry, &driver), STATUS_UNSUCCESSFUL);
    auto seen = expect.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].routine, "DriverEntry");
    EXPECT_NE(seen[0].message.find("buffer pool"), std::string::npos);
    EXPECT_NE(seen[1].message.find("NdisTerminateWrapper"), std::string::npos);
    EXPECT_TRUE(platform::ndis::pools().empty());
    EXPECT_FALSE(anyKind("NDIS wrapper"));
}

NTSTATUS NTAPI plainEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }
void NTAPI plainUnload(PDRIVER_OBJECT) {}

TEST(Loader, NamesAreUniqueAndADriverWithoutUnloadStays)
{
    PDRIVER_OBJECT driver = nullptr, second = nullptr;
    ASSERT_EQ(platform::loader::loadDriver("Plain", plainEntry, &driver), STATUS_SUCCESS);
    EXPECT_EQ(platform::loader::loadDriver("plain", plainEntry, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(platform::loader::loadDriver("a\\b", plainEntry, &second), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(anyKind("driver"));
    driver->DriverUnload = plainUnload;
    EXPECT_EQ(platform::loader::unloadDriver(driver), STATUS_SUCCESS);
}

}  // namespace

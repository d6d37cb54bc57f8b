// Plugin registration records from outside: fuzzed PluginRegistration and
// PluginCharacteristics records, their name, characteristics and object
// reference pointers aimed at fuzzed bytes, at nothing or at unmapped
// memory, handed to VOK's control device with internal device control 0x100
// (the request's buffer itself fuzzed too), several to an input, the same
// record now and then twice. Whatever VOK took is deregistered through its
// ServiceTable, then the driver is unloaded. Nothing may fault, break a
// platform rule, take a record it should refuse, or leave anything behind.
//
// Input, per registration until the input ends: a selector byte (which
// pointers are sound, which request buffer), the record's and the
// characteristics' bytes, a callback mask word, a name length byte and the
// name's bytes.
#include <nt/io.h>
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <vok/plugin.h>
#include <vok/services.h>
#include <world/scene.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "context.h"
#include "entry.h"
#include "input_scene.h"
#include "input.h"
#include "tags.h"

namespace {

// An address no page is mapped at.
PVOID const kUnmapped = reinterpret_cast<PVOID>(0x10);

StatusCode VOK_STDCALL Send(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
{
    return StatusPass;
}
void VOK_STDCALL SendComplete(ULONG, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET) {}
StatusCode VOK_STDCALL Receive(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*,
                               PNDIS_PACKET*, PULONG)
{
    return StatusPass;
}
void VOK_STDCALL Release(ULONG, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET) {}
void VOK_STDCALL RequestComplete(NDIS_HANDLE, PNDIS_REQUEST, NDIS_STATUS) {}
StatusCode VOK_STDCALL Notify(NDIS_HANDLE, ULONG, PVOID, ULONG) { return StatusSuccess; }
void VOK_STDCALL Terminate(StatusCode, PCSTR) {}
void VOK_STDCALL Attach(PVOID, PVOID, ULONG) {}
void VOK_STDCALL Request(NDIS_HANDLE, PNDIS_REQUEST) {}
void VOK_STDCALL RequestResult(NDIS_HANDLE, PNDIS_REQUEST, PNDIS_STATUS) {}

// The callback a plugin of this kind offers at each entry (null for the
// reserved ones).
PVOID const kCallbacks[CallbackCount] = {
    reinterpret_cast<PVOID>(&Send),    reinterpret_cast<PVOID>(&SendComplete),
    reinterpret_cast<PVOID>(&Receive), reinterpret_cast<PVOID>(&Release),
    nullptr,                           reinterpret_cast<PVOID>(&RequestComplete),
    reinterpret_cast<PVOID>(&Notify),  reinterpret_cast<PVOID>(&Terminate),
    reinterpret_cast<PVOID>(&Attach),  nullptr,
    reinterpret_cast<PVOID>(&Request), reinterpret_cast<PVOID>(&RequestResult),
};

// One plugin's records, alive until the input is done.
struct Record {
    PluginRegistration registration{};
    PluginCharacteristics characteristics{};
    UNICODE_STRING name{};
    std::vector<UCHAR> nameBytes;
    PVOID object = nullptr;
};

// Pointer selectors: two bits each.
template <typename T>
T* aimed(unsigned selector, T* sound)
{
    switch (selector & 3) {
    case 0: return nullptr;
    case 1: return static_cast<T*>(kUnmapped);
    default: return sound;
    }
}

std::unique_ptr<Record> recordFrom(fuzz::Input& in, std::uint8_t selector)
{
    auto r = std::make_unique<Record>();
    in.take(&r->registration, sizeof r->registration);
    in.take(&r->characteristics, sizeof r->characteristics);
    const std::uint32_t callbacks = in.word();
    r->nameBytes = in.bytes(in.byte());
    // Mostly a record that means it: the tag and a version VOK knows.
    if ((selector & 0x40) == 0) {
        r->registration.tag = TagPlugin;
        r->characteristics.version = PluginInterfaceVersion - (r->characteristics.version & 0x7);
    }
    // Pool sizes within reason, or one no pool can have.
    if ((r->characteristics.packetPoolSize & 0x80000000u) == 0) r->characteristics.packetPoolSize &= 0xFF;
    if ((r->characteristics.bufferPoolSize & 0x80000000u) == 0) r->characteristics.bufferPoolSize &= 0xFF;
    for (int i = 0; i < CallbackCount; ++i)
        r->characteristics.callbacks[i] = (callbacks >> i) & 1 ? kCallbacks[i] : nullptr;
    if (callbacks & 0x80000000u) r->characteristics.callbacks[callbacks >> 24 & 0xF & 0x7] = kUnmapped;
    // The name: its lengths fuzzed (from the name bytes' first word), its
    // buffer the bytes, nothing or unmapped.
    USHORT lengths[2] = {USHORT(r->nameBytes.size() & ~1u), USHORT(r->nameBytes.size())};
    if (r->nameBytes.size() >= 4 && (selector & 0x80)) std::memcpy(lengths, r->nameBytes.data(), 4);
    r->name.Length = lengths[0];
    r->name.MaximumLength = lengths[1];
    r->name.Buffer = aimed(callbacks >> 12, r->nameBytes.empty() ? nullptr : reinterpret_cast<PWSTR>(r->nameBytes.data()));
    r->registration.name = aimed(selector, &r->name);
    r->registration.characteristics = aimed(selector >> 2, &r->characteristics);
    r->registration.objectReference = aimed(selector >> 4, &r->object);
    return r;
}

// Internal device control 0x100 to \Device\VOK with `buffer` as its user
// buffer, the way a plugin's DriverEntry sends it.
void sendRegistration(PVOID buffer)
{
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, u"\\Device\\VOK");
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&deviceName, FILE_ALL_ACCESS, &file, &device))) std::abort();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io;
    PIRP irp = IoBuildDeviceIoControlRequest(0x100, device, nullptr, 0, buffer, 0, TRUE, &done, &io);
    if (irp == nullptr) std::abort();
    // Whatever VOK thinks of the record, the request succeeds.
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = io.Status;
    }
    if (!NT_SUCCESS(status)) std::abort();
    ObDereferenceObject(file);
}

bool onPluginList(PluginRegistration* registration)
{
    List* list = DrvContext->pluginList;
    bool found = false;
    WinLockAcquire(&list->lock);
    for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;)
        if (e == registration) found = true;
    WinLockRelease(&list->lock);
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::abortOnFindings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in{data, size};
    fuzz::withScene([&](world::Scene& scene) {
        scene.addAdapter({.deviceName = "\\Device\\{FUZZ-NIC}"});
        scene.addUpperProtocol();
        scene.bind();

        std::vector<std::unique_ptr<Record>> records;
        for (int n = 0; n < 4 && in.left > 0; ++n) {
            const std::uint8_t selector = in.byte();
            const std::uint8_t how = in.byte();
            if ((how & 7) == 7 && !records.empty()) {
                // An earlier record once more: VOK must not take it twice.
                Record& again = *records[how % records.size()];
                const bool was = onPluginList(&again.registration);
                PVOID wedge = again.registration.wedge;
                sendRegistration(&again.registration);
                if (was && again.registration.wedge != wedge) std::abort();
                continue;
            }
            std::unique_ptr<Record> r = recordFrom(in, selector);
            r->registration.wedge = nullptr;
            sendRegistration((how & 7) == 6 ? kUnmapped : (how & 7) == 5 ? nullptr : &r->registration);
            const bool taken = onPluginList(&r->registration);
            // Taken exactly when it got a wedge; taken only when sound.
            if (taken != (r->registration.wedge != nullptr)) std::abort();
            if (taken && (r->registration.characteristics != &r->characteristics ||
                          r->characteristics.version > PluginInterfaceVersion))
                std::abort();
            records.push_back(std::move(r));
        }
        // The ServiceTable's deregistration (and a second one, which must be refused).
        for (auto& r : records) {
            if (r->registration.wedge == nullptr || !onPluginList(&r->registration)) continue;
            const ServiceTable* vok = static_cast<const Wedge*>(r->registration.wedge)->serviceTable;
            if (vok->deregisterPlugin(&r->registration) != StatusSuccess) std::abort();
            if (onPluginList(&r->registration)) std::abort();
        }
    });
    return 0;
}

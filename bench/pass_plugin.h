// A pass-through plugin for the walk benchmarks: a registration on
// pluginList whose send and receive handlers pass every packet and whose
// completion and release handlers do nothing, attached `count` times to
// AllTraffic.
#pragma once
#include <vector>

#include "context.h"
#include "filter.h"
#include "handlers.h"
#include "list.h"
#include "tags.h"

namespace bench {

inline StatusCode VOK_STDCALL PassSend(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
{
    return StatusPass;
}
inline void VOK_STDCALL Told(ULONG, PVOID, FilterContext*, ULONG, PNDIS_PACKET) {}
inline StatusCode VOK_STDCALL PassReceive(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*, PNDIS_PACKET*,
                                   PULONG)
{
    return StatusPass;
}

// A pass-through plugin record on pluginList with its attachments, named
// `label` (up to seven characters).
struct PassPlugin {
    WCHAR text[8] = {};
    UNICODE_STRING name{};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
    std::vector<FilterAttachment*> attachments;

    explicit PassPlugin(int count, const char16_t* label = u"pass")
    {
        USHORT n = 0;
        while (n < 7 && label[n] != 0) text[n] = label[n], ++n;
        name = {USHORT(n * sizeof(WCHAR)), USHORT(n * sizeof(WCHAR)), text};
        characteristics.version = PluginInterfaceVersion;
        characteristics.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&PassSend);
        characteristics.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&Told);
        characteristics.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&PassReceive);
        characteristics.callbacks[CallbackFilterRelease] = reinterpret_cast<PVOID>(&Told);
        registration.tag = TagPlugin;
        registration.name = &name;
        registration.characteristics = &characteristics;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListInsertTail(list, &registration);
        WinLockRelease(&list->lock);
        for (int i = 0; i < count; ++i) {
            FilterAttachment* a = nullptr;
            FiltAttach(static_cast<FilterContext*>(DrvContext->allTrafficFilter), &registration, &a, ULONG(i));
            attachments.push_back(a);
        }
    }
    ~PassPlugin()
    {
        for (FilterAttachment* a : attachments)
            if (a != nullptr) FiltDetach(a);
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListRemove(list, &registration);
        WinLockRelease(&list->lock);
    }
};

}  // namespace bench

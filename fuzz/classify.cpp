// Filter descriptions and frames from outside: descriptions in the layout a
// plugin hands the create service (terms linked by pointer, content bytes
// elsewhere), created and attached through the services, then frames of
// every header kind, split over buffers, classified. The classification
// must collect exactly what a plain evaluation of every attached filter
// collects, for both directions; nothing may fault, leak or break a rule.
//
// Input: a filter count byte, then per filter a kind byte (0 mod 4 simple,
// 1 extended, else refused), a term count byte,
// an adapter-bound byte and the terms (88 bytes each, their pointers
// replaced, a content length byte and that many content bytes each); then
// frames: a header kind byte, a header length byte, two cut bytes, a length
// byte and the frame's bytes, until the input ends.
#include <platform/verifier.h>
#include <vok/filter.h>
#include <vok/plugin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "api.h"
#include "api_packet.h"
#include "binding.h"
#include "classify.h"
#include "context.h"
#include "input.h"
#include "filter.h"
#include "list.h"
#include "match.h"
#include "packet.h"
#include "tags.h"

namespace {

// A plugin record on pluginList, as a registered plugin's.
struct Plugin {
    WCHAR text[6] = u"fuzz";
    UNICODE_STRING name{8, 10, text};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
};
Plugin* plugin;

void check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    platform::verifier::setSink([](const platform::verifier::Violation&) { std::abort(); });
    check(DrvAllocateContext() == StatusSuccess);
    check(DrvInitializeContext() == StatusSuccess);
    plugin = new Plugin;
    plugin->characteristics.version = PluginInterfaceVersion;
    plugin->registration.tag = TagPlugin;
    plugin->registration.name = &plugin->name;
    plugin->registration.characteristics = &plugin->characteristics;
    ListInsertTail(DrvContext->pluginList, &plugin->registration);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in{data, size};
    PluginRegistration* me = &plugin->registration;
    PluginRegistration* system = ApiSystemOwner();

    // The filters, each as a plugin lays its description out.
    std::vector<FilterContext*> filters;
    const unsigned filterCount = in.byte() % 9;
    for (unsigned f = 0; f < filterCount; ++f) {
        FilterDescription description{};
        const std::uint8_t kind = in.byte();  // simple, extended, or a kind to refuse
        description.kind = kind % 4 == 0 ? DescriptionSimple : kind % 4 == 1 ? DescriptionExtended : kind;
        const unsigned termCount = in.byte() % 7;
        const bool bound = in.byte() & 1;
        char anyAdapter[] = "*";
        description.adapterName = bound ? anyAdapter : nullptr;
        std::vector<FilterTerm> terms(termCount);
        std::vector<std::vector<UCHAR>> contents(termCount);
        for (unsigned t = 0; t < termCount; ++t) {
            in.take(&terms[t], sizeof(FilterTerm));
            contents[t].resize(in.byte() % 33);
            contents[t].resize(in.take(contents[t].data(), contents[t].size()));
            terms[t].contentLength = ULONG(contents[t].size());
            terms[t].content = contents[t].empty() ? nullptr : contents[t].data();
            terms[t].next = t + 1 < termCount ? &terms[t + 1] : nullptr;
        }
        description.firstTerm = termCount ? terms.data() : nullptr;
        description.termCount = termCount;
        FilterContext* filter = nullptr;
        if (ApiCreateFilter(me, &description, &filter) != StatusSuccess) continue;
        check(filter != nullptr);
        filters.push_back(filter);
        ApiAttachFilter(me, f, filter);
    }

    // The frames, each classified against the indexes and evaluated plainly.
    while (in.left > 0) {
        Binding binding{};
        binding.headerKind = in.byte() % 5;  // the four kinds, and one the key ignores
        static const ULONG kTypePosition[] = {12, 12, 20, 11, 12};
        binding.headerTypePosition = kTypePosition[binding.headerKind];
        const ULONG headerLength = in.byte() % 40 + 1;
        const ULONG cuts[2] = {in.byte(), in.byte()};
        std::vector<UCHAR> frame(in.byte() + headerLength);
        frame.resize(in.take(frame.data(), frame.size()));
        if (frame.empty()) break;
        const ULONG header = headerLength < frame.size() ? headerLength : ULONG(frame.size());

        // The header in a descriptor of its own, the rest cut in up to three
        // pieces, each in memory of its own.
        std::vector<std::vector<UCHAR>> pieces;
        pieces.emplace_back(frame.begin(), frame.begin() + header);
        ULONG at = header;
        for (ULONG cut : cuts) {
            ULONG end = at + cut % 64;
            if (end > frame.size()) end = ULONG(frame.size());
            if (end > at) pieces.emplace_back(frame.begin() + at, frame.begin() + end);
            at = end;
        }
        if (at < frame.size()) pieces.emplace_back(frame.begin() + at, frame.end());
        PNDIS_BUFFER headerBuffer = nullptr;
        PNDIS_PACKET packet = nullptr;
        check(ApiAllocateBuffer(system, ULONG(pieces[0].size()), pieces[0].data(), &headerBuffer, ApiModeDescribe) ==
              StatusSuccess);
        check(ApiAllocatePacket(system, 0, &packet) == StatusSuccess);
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            PNDIS_BUFFER buffer = nullptr;
            check(ApiAllocateBuffer(system, ULONG(pieces[i].size()), pieces[i].data(), &buffer, ApiModeDescribe) ==
                  StatusSuccess);
            ApiChainBufferAtBack(system, packet, buffer);
        }

        for (ULONG direction : {PktDirectionSend, PktDirectionReceive}) {
            check(FiltClassifyPacket(nullptr, direction, headerBuffer, packet, 0, &binding) == StatusSuccess);
            std::vector<ULONG> visited;
            for (VisitEntry* e = PktContext(packet)->visitedHead; e != nullptr; e = e->nextEntry)
                visited.push_back(e->orderKey);
            const std::set<ULONG> indexed(visited.begin(), visited.end());
            check(indexed.size() == visited.size());
            PacketKey key;
            FiltExtractKey(headerBuffer, packet, &binding, &key);
            key.direction = direction;
            std::set<ULONG> plain;
            WinLockAcquire(&DrvContext->filterChainList->lock);
            for (FilterContext* c : filters) {
                if (c->description != nullptr && c->description->adapterName != nullptr) continue;
                if (FiltEvaluate(c, &key, packet, headerBuffer))
                    for (FilterAttachment* a = c->attachments; a != nullptr; a = a->next) plain.insert(a->rank);
            }
            WinLockRelease(&DrvContext->filterChainList->lock);
            check(indexed == plain);
            PktReleaseVisits(packet);
        }
        check(ApiFreePacket(system, packet, ApiModeDescribe) == StatusSuccess);
        check(ApiFreeBuffer(system, headerBuffer, ApiModeDescribe) == StatusSuccess);
    }

    ApiDetachAll(me);
    for (FilterContext* f : filters) ApiReleaseFilter(me, f);
    return 0;
}

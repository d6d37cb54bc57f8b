/*
 * Joins the driver's attachment ranking, the plugins' registrations and the Order table into rows,
 * then lays the rows out as text. One pass over the ranking, with the filter chain and the plugin
 * list locked, copies names and numbers out, so the rows hold no pointers into the driver's
 * records. Every binding gets that same list: send keeps its order and receive is the list
 * reversed. Binding names are read afterwards under a lock of their own, so the two readings are
 * not one snapshot.
 */
#include "order_view.h"

#include <platform/text.h>

#include <algorithm>

#include "binding.h"
#include "context.h"
#include "drvtext.h"
#include "filter.h"
#include "order.h"
#include "tags.h"

namespace vokhost {

namespace {

// Length counts bytes, so it is divided by the character size, and the text needs no terminator.
std::string nameOf(const PluginRegistration* p)
{
    if (p == nullptr || p->name == nullptr || p->name->Buffer == nullptr) return "(no name)";
    return platform::utf8(
        std::u16string(reinterpret_cast<const char16_t*>(p->name->Buffer), p->name->Length / sizeof(WCHAR)));
}

// Where the plugin's order value comes from, by the rule the driver applies
// (the first entry naming it, else the last default entry, else 0).
// pluginList's lock held.
std::string orderSource(const PluginRegistration* plugin)
{
    const OrderTable* table = DrvContext->orderTable;
    CHAR name[OrderNameSize];
    // A plugin without a name is compared as an empty string.
    name[0] = 0;
    if (plugin->name != nullptr) DrvNarrowCountedString(name, sizeof name, plugin->name);
    // -1 means no default entry seen, 0 or more is the index of the last one, and -2 means an
    // entry named the plugin, which keeps the default text below from replacing its source.
    int defaultEntry = -1;
    ULONG value = 0;
    std::string source = "default: no Order entry names it and none is a default, so 0";
    if (table != nullptr) {
        OrderEntry** slots = OrderSlots(const_cast<OrderTable*>(table));
        // A null slot ends the table. With entries a (10), a default (50) and b (30), plugin b
        // first picks up 50, then matches and ends with 30 from "Order entry 3"; plugin c matches
        // nothing and keeps 50 from entry 2.
        for (ULONG i = 0; slots[i] != nullptr; ++i) {
            if (DrvCompareTextNoCase(slots[i]->name, name) == 0) {
                value = slots[i]->order;
                source = "Order entry " + std::to_string(i + 1) + " (Name \"" + slots[i]->name + "\")";
                defaultEntry = -2;
                break;
            }
            if (slots[i]->type == OrderTypeDefault) {
                defaultEntry = static_cast<int>(i);
                value = slots[i]->order;
            }
        }
        if (defaultEntry >= 0) {
            const char* entryName = slots[defaultEntry]->name;
            source = "default: Order entry " + std::to_string(defaultEntry + 1) + " (Type 1" +
                     (entryName[0] != 0 ? std::string(", Name \"") + entryName + "\"" : std::string()) + ")";
        }
    }
    // The plugin carries the order value it was given earlier, and the table may have changed
    // since. If it holds 20 and the table yields 30, the row shows 20 and this note adds 30.
    if (value != plugin->orderValue) source += "; the table now says " + std::to_string(value);
    return source;
}

// The attachments of the ranking in force that packets visit, in rank order.
std::vector<OrderedAttachment> rankedAttachments()
{
    DriverContext* driver = DrvContext;
    std::vector<OrderedAttachment> out;
    List* chain = driver->filterChainList;
    List* plugins = driver->pluginList;
    // The chain lock before pluginList's, as the driver takes them.
    WinLockAcquire(&chain->lock);
    WinLockAcquire(&plugins->lock);
    const AttachmentRanking* ranking = RankCurrent();
    // Without a ranking the result is empty, and empty slots inside the count are skipped.
    for (ULONG i = 0; ranking != nullptr && i < ranking->count; ++i) {
        const FilterAttachment* a = ranking->slots[i];
        if (a == nullptr) continue;
        const FilterContext* f = a->filter;
        // Adapter-bound filters serve connection notices; classification
        // never collects them.
        if (f->container == driver->adapterFilterList) continue;
        const PluginRegistration* p = a->plugin;
        OrderedAttachment o;
        o.plugin = nameOf(p);
        o.filter = f->description != nullptr && f->description->name != nullptr ? f->description->name : "(unnamed)";
        o.value = a->pluginValue;
        o.rank = a->rank;
        // The driver's own plugin is not looked up in the Order table.
        if (p != nullptr && p->tag == TagSystemHandle) {
            o.order = p->orderValue;
            o.source = "the driver's own";
        } else if (p != nullptr) {
            o.order = p->orderValue;
            o.source = orderSource(p);
            o.visitOnce = p->characteristics != nullptr && (p->characteristics->flags & PluginFlagVisitOnce) != 0;
        }
        out.push_back(std::move(o));
    }
    WinLockRelease(&plugins->lock);
    WinLockRelease(&chain->lock);
    return out;
}

std::vector<std::string> bindingNames()
{
    std::vector<std::string> out;
    List* list = DrvContext->bindingList;
    WinLockAcquire(&list->lock);
    for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;)
        out.push_back(static_cast<const Binding*>(e)->lowerNameNarrow);
    WinLockRelease(&list->lock);
    return out;
}

void addRows(std::string& out, const std::vector<OrderedAttachment>& rows)
{
    if (rows.empty()) {
        out += "      no attachment\n";
        return;
    }
    std::size_t pluginWidth = 0, filterWidth = 0;
    for (const OrderedAttachment& a : rows) {
        pluginWidth = std::max(pluginWidth, a.plugin.size());
        // The 9 is the length of " (value " plus the closing bracket: "mac" with value 12 needs 3
        // + 2 + 9 = 14 columns.
        filterWidth = std::max(filterWidth, a.filter.size() + std::to_string(a.value).size() + 9);
    }
    int n = 0;
    for (const OrderedAttachment& a : rows) {
        char line[1024];
        const std::string filter = a.filter + " (value " + std::to_string(a.value) + ")";
        std::snprintf(line, sizeof line, "      %2d. rank %-4lu %-*s  filter %-*s  order %-10lu %s%s\n", ++n,
                      static_cast<unsigned long>(a.rank), static_cast<int>(pluginWidth), a.plugin.c_str(),
                      static_cast<int>(filterWidth), filter.c_str(), static_cast<unsigned long>(a.order),
                      a.source.c_str(), a.visitOnce ? ", visited once per packet" : "");
        out += line;
    }
}

}  // namespace

std::vector<AdapterOrder> effectiveOrder()
{
    if (DrvContext == nullptr) return {};
    std::vector<OrderedAttachment> send = rankedAttachments();
    std::vector<OrderedAttachment> receive(send.rbegin(), send.rend());
    std::vector<std::string> names = bindingNames();
    // The placeholder name keeps the result from being empty while a driver is loaded, so an empty
    // result means only that there is none; effectiveOrderText relies on this.
    if (names.empty()) names.push_back("");
    std::vector<AdapterOrder> out;
    for (const std::string& name : names) out.push_back({name, send, receive});
    return out;
}

std::string effectiveOrderText()
{
    const std::vector<AdapterOrder> all = effectiveOrder();
    if (all.empty()) return "  effective order: the driver is not loaded\n";
    std::string out = "  effective order (the order a packet meets the attachments):\n";
    for (const AdapterOrder& a : all) {
        const std::string name = a.adapter.empty() ? "(no binding: any adapter)" : a.adapter;
        out += "    " + name + ", send (ascending rank):\n";
        addRows(out, a.send);
        out += "    " + name + ", receive (descending rank):\n";
        addRows(out, a.receive);
    }
    return out;
}

}  // namespace vokhost

// The effective order: per binding and direction, the attachments in the
// order a packet meets them (ascending rank on send, descending on
// receive), each with its plugin, filter, rank, the plugin's order value and
// where that value came from (an entry of the Order key, or the default).
// Read from the driver's records under its own locks; callable while
// traffic runs (vokctl's view of a running host).
#pragma once
#include <nt/ndis.h>

#include <string>
#include <vector>

namespace vokhost {

struct OrderedAttachment {
    std::string plugin;
    std::string filter;
    ULONG value = 0;       // the plugin's own value for the attachment
    ULONG rank = 0;
    ULONG order = 0;       // the plugin's order value
    std::string source;    // "Order entry 2 (Name \"passthrough\")", "default ..."
    bool visitOnce = false;
};

struct AdapterOrder {
    std::string adapter;  // the lower adapter's name
    std::vector<OrderedAttachment> send;     // in the order a sent packet meets them
    std::vector<OrderedAttachment> receive;  // in the order a received packet meets them
};

// Every binding's order; one entry named "" when there is no binding. Needs
// a loaded driver.
std::vector<AdapterOrder> effectiveOrder();

// The same as text, for --show-order and vokctl.
std::string effectiveOrderText();

}  // namespace vokhost

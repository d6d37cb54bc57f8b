// Plugin messages through the indicate-status service: to a name, to "*",
// to nobody, refused records, and a recipient that faults.
#include <gtest/gtest.h>
#include <vok/connection.h>

#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_status.h"
#include "driver_fixture.h"
#include "plugin_fixture.h"

using vok_test::PluginRecord;

namespace {

// A registered plugin that records the messages it gets (with the sender's
// name as the record showed it) and answers `answer`.
class Listener;
Listener* listeners[4];

class Listener {
public:
    Listener(int slot, const std::u16string& name, bool wantsMessages = true) : record(name), slot_(slot)
    {
        listeners[slot] = this;
        static NotifyHandlerFn const handlers[] = {&Notify<0>, &Notify<1>, &Notify<2>, &Notify<3>};
        record.set(CallbackNotify, handlers[slot]);
        if (wantsMessages) record.characteristics.flags |= PluginFlagMessages;
        EXPECT_EQ(record.registerIt(), StatusSuccess);
    }
    ~Listener() { listeners[slot_] = nullptr; }
    PluginRegistration* get() { return record.get(); }

    PluginRecord record;
    std::vector<std::string> senders;
    StatusCode answer = StatusSuccess;
    bool fault = false;

private:
    template <int N>
    static StatusCode __attribute__((stdcall)) Notify(NDIS_HANDLE, ULONG code, PVOID buffer, ULONG)
    {
        Listener* me = listeners[N];
        if (code != NotifyPluginMessage) return StatusSuccess;
        me->senders.push_back(static_cast<PluginMessage*>(buffer)->name);
        if (me->fault) *static_cast<volatile ULONG*>(vok_test::badPointer()) = 1;
        return me->answer;
    }
    int slot_;
};

// A message record: the head and a payload, 48 bytes.
struct Message {
    explicit Message(const char* to)
    {
        std::strncpy(recipient, to, sizeof recipient - 1);
        head.name = recipient;
    }
    StatusCode send(PluginRegistration* from, ULONG length = sizeof(PluginMessage) + sizeof payload)
    {
        return ApiIndicateStatus(from, nullptr, NotifyPluginMessage, &head, length, 0);
    }
    PluginMessage head{};
    UCHAR payload[32] = {};
    char recipient[40] = {};
};
static_assert(offsetof(Message, payload) == sizeof(PluginMessage));

class Messages : public vok_test::DriverContextTest {};

}  // namespace

TEST_F(Messages, AMessageToANameReachesOnlyThatPlugin)
{
    Listener sender(0, u"sender"), target(1, u"Target"), other(2, u"other");
    target.answer = StatusPass;
    Message m("tARGET");
    EXPECT_EQ(m.send(sender.get()), StatusPass);  // its answer is the result
    EXPECT_EQ(target.senders, std::vector<std::string>{"sender"});
    EXPECT_TRUE(other.senders.empty());
    EXPECT_TRUE(sender.senders.empty());
    EXPECT_EQ(m.head.matched, 1u);
    // The record is as the sender left it, but for the counts.
    EXPECT_EQ(m.head.name, m.recipient);
    EXPECT_EQ(m.head.recipientInDelivery, nullptr);
}

TEST_F(Messages, AMessageToAMissingNameFindsNoRecipient)
{
    Listener sender(0, u"sender"), other(1, u"other");
    Message m("nobody");
    EXPECT_EQ(m.send(sender.get()), StatusNoRecipient);
    EXPECT_EQ(m.head.matched, 0u);
    EXPECT_TRUE(other.senders.empty());
    // A name matching only a plugin that takes no messages: still nobody.
    Listener deaf(2, u"deaf", false);
    Message d("deaf");
    EXPECT_EQ(d.send(sender.get()), StatusNoRecipient);
    EXPECT_EQ(d.head.matched, 1u);
    // The sender is never its own recipient.
    Message self("sender");
    EXPECT_EQ(self.send(sender.get()), StatusNoRecipient);
}

TEST_F(Messages, ABroadcastCountsMatchesAndAcceptances)
{
    Listener sender(0, u"sender"), taker(1, u"taker"), deaf(2, u"deaf", false), refuser(3, u"refuser");
    refuser.answer = StatusNotSupported;
    Message m("*");
    EXPECT_EQ(m.send(sender.get()), StatusSuccess);
    EXPECT_EQ(m.head.matched, 3u);
    EXPECT_EQ(m.head.accepted, 1u);
    EXPECT_EQ(taker.senders.size(), 1u);
    EXPECT_EQ(refuser.senders.size(), 1u);
    EXPECT_TRUE(deaf.senders.empty());
}

TEST_F(Messages, MalformedMessagesAreRefused)
{
    Listener sender(0, u"sender"), target(1, u"target");
    Message m("target");
    EXPECT_EQ(m.send(sender.get(), PluginMessageMinimumLength - 1), StatusBadArgument);
    Message longName(std::string(32, 'n').c_str());
    EXPECT_EQ(longName.send(sender.get()), StatusBadArgument);
    Message unnamed("x");
    unnamed.head.name = nullptr;
    EXPECT_EQ(unnamed.send(sender.get()), StatusBadArgument);
    Listener longSender(2, u"a-sender-named-too-long");  // 46 bytes of name
    EXPECT_EQ(m.send(longSender.get()), StatusBadArgument);
    EXPECT_TRUE(target.senders.empty());
    // Codes only the driver raises.
    for (ULONG code : {NotifyBindingReady, NotifyUnloadRequest, NotifyConnectionFailed, (ULONG)NDIS_STATUS_WAN_LINE_UP,
                       (ULONG)NDIS_STATUS_WAN_LINE_DOWN})
        EXPECT_EQ(ApiIndicateStatus(sender.get(), nullptr, code, &m.head, 48, 8), StatusBadArgument) << code;
}

TEST_F(Messages, AFaultingRecipientLeavesNoLockAndTheRecordWhole)
{
    Listener sender(0, u"sender"), faulty(1, u"faulty");
    faulty.fault = true;
    Message m("faulty");
    EXPECT_EQ(m.send(sender.get()), StatusInvalidParameter);
    EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
    EXPECT_EQ(m.head.name, m.recipient);
    EXPECT_EQ(m.head.recipientInDelivery, nullptr);
    faulty.fault = false;
    EXPECT_EQ(m.send(sender.get()), StatusSuccess);
}

// A fault in the delivery itself, outside any recipient's handler (here a
// recipient's name that cannot be read), still gives the round's counts
// back: left on the wedges, they would make the recipients' deregistration
// wait for calls that never end.
TEST_F(Messages, AFaultInTheDeliveryGivesTheRoundsCountsBack)
{
    Listener sender(0, u"sender"), first(1, u"first"), unreadable(2, u"unreadable");
    auto* name = const_cast<UNICODE_STRING*>(unreadable.get()->name);
    PWSTR kept = name->Buffer;
    name->Buffer = static_cast<PWSTR>(vok_test::badPointer());
    Message m("*");
    EXPECT_EQ(m.send(sender.get()), StatusInvalidParameter);
    name->Buffer = kept;
    EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
    for (Listener* l : {&first, &unreadable})
        EXPECT_EQ(static_cast<PluginWedge*>(l->get()->wedge)->roundCalls, 0u) << "a call counted and never given back";
    EXPECT_EQ(m.head.name, m.recipient);
    EXPECT_EQ(m.send(sender.get()), StatusSuccess);
}

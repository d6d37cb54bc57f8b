/*
 * Turns the driver's walk events into verdict counts and, when a trace is wanted, into one printed
 * record per packet. WalkWatch hangs its observer on the driver: without a trace, visits go
 * straight to VerdictCounts, and with one, observe() counts each visit and then builds the record
 * under lock_. Records wait in open_, keyed by packet address, until their last end arrives, and
 * emit() then prints them through traceText and traceJson. Counting stays off lock_: each thread
 * adds to its own shard, and rows() sums the shards. finish() must be called to print the records
 * still open.
 */
#include "walk_trace.h"

#include <platform/text.h>

#include <cinttypes>

#include "binding.h"
#include "dissect.h"
#include "filter.h"
#include "tags.h"

namespace vokhost {

namespace {

// An absent plugin gives an empty string, which the records take to mean nobody; a plugin without
// a usable name still gets a visible word.
std::string registrationName(const PluginRegistration* p)
{
    if (p == nullptr) return "";
    if (p->name == nullptr || p->name->Buffer == nullptr) return "(no name)";
    // Length counts bytes, so it is divided by the character size: a Length of 20 is ten two-byte
    // characters.
    return platform::utf8(
        std::u16string(reinterpret_cast<const char16_t*>(p->name->Buffer), p->name->Length / sizeof(WCHAR)));
}

std::string filterName(const FilterContext* f)
{
    if (f == nullptr) return "";
    if (f->description == nullptr || f->description->name == nullptr) return "(unnamed)";
    return f->description->name;
}

// What the plugin did outranks what it changed: a packet altered and then dropped counts as a
// drop, and changes count as a replace only when the plugin took no such action.
Verdict verdictOf(ULONG acted, ULONG changed)
{
    switch (acted) {
    case WalkActedDrop: return Verdict::Drop;
    case WalkActedAbsorb: return Verdict::Absorb;
    case WalkActedHold: return Verdict::Hold;
    default: return changed != 0 ? Verdict::Replace : Verdict::Pass;
    }
}

void appendBuffers(std::vector<std::uint8_t>& out, PNDIS_BUFFER b)
{
    // The cap ends the loop even if the chain links back to itself.
    for (int n = 0; b != nullptr && n < 4096; b = b->Next, ++n) {
        const auto* bytes = static_cast<const std::uint8_t*>(MmGetSystemAddressForMdl(b));
        // A buffer without a mapping is skipped, so the copied frame is then shorter than the
        // packet.
        if (bytes != nullptr) out.insert(out.end(), bytes, bytes + b->ByteCount);
    }
}

std::string fateText(const TracedPacket& p)
{
    const std::string by = p.by.empty() ? "" : " by " + p.by;
    switch (p.fate) {
    case WalkFateSent: return "sent";
    case WalkFateIndicated: return "indicated";
    case WalkFateDropped: return "dropped" + by;
    case WalkFateAbsorbed: return "absorbed" + by;
    case WalkFateHeld: return "held" + by + ", never let go on";
    case WalkFateUndeliverable: return "not delivered: nothing bound to take it";
    case WalkFateRefused: return "refused: no MAC header the driver can take apart";
    case WalkFateUnwalked: return "not walked: the plugins were being detached";
    default: return "unknown";
    }
}

// One bare word per fate for the JSON record; who decided it goes into a separate key there, while
// fateText puts both in one phrase.
const char* fateName(ULONG fate)
{
    switch (fate) {
    case WalkFateSent: return "sent";
    case WalkFateIndicated: return "indicated";
    case WalkFateDropped: return "dropped";
    case WalkFateAbsorbed: return "absorbed";
    case WalkFateHeld: return "held";
    case WalkFateUndeliverable: return "undelivered";
    case WalkFateRefused: return "refused";
    case WalkFateUnwalked: return "unwalked";
    default: return "unknown";
    }
}

// Joins the names of the set bits with commas: packet and length together give "packet,length",
// and no bits give an empty string.
std::string changedText(ULONG changed)
{
    std::string out;
    for (auto [bit, name] : {std::pair{WalkChangedPacket, "packet"}, {WalkChangedHeader, "header"},
                             {WalkChangedLength, "length"}}) {
        if ((changed & bit) == 0) continue;
        out += out.empty() ? "" : ",";
        out += name;
    }
    return out;
}

// A JSON string: quotes, backslashes and control characters escaped; bytes
// that are not valid UTF-8 become U+FFFD.
std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The length of a well-formed sequence starting here, or 0.
            std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            // The length test comes before any look at the following bytes, so nothing past the
            // end is read. A text that ends in E2 82 has a three-byte lead with one byte missing,
            // and gives two U+FFFD, one for each byte.
            if (length != 0 && i + length <= n) {
                for (std::size_t k = 1; k < length; ++k)
                    if ((s[i + k] & 0xC0) != 0x80) length = 0;
                // Overlong three- and four-byte forms, surrogates, beyond U+10FFFF.
                if (length == 3 && ((c == 0xE0 && s[i + 1] < 0xA0) || (c == 0xED && s[i + 1] >= 0xA0))) length = 0;
                if (length == 4 && ((c == 0xF0 && s[i + 1] < 0x90) || (c == 0xF4 && s[i + 1] >= 0x90))) length = 0;
            } else {
                length = 0;
            }
            if (length == 0) {
                out += "\\ufffd";
                // Steps over the one bad byte only, so what follows is judged afresh: C3 41
                // becomes U+FFFD and then the letter A.
                ++i;
            } else {
                out.append(text, i, length);
                i += length;
            }
        }
    }
    return out + "\"";
}

}  // namespace

// Verdict::Count is the number of verdicts and not one of them, so it falls to the default.
const char* verdictName(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Pass: return "pass";
    case Verdict::Drop: return "drop";
    case Verdict::Absorb: return "absorb";
    case Verdict::Hold: return "hold";
    case Verdict::Replace: return "replace";
    default: return "?";
    }
}

// --- VerdictCounts ---------------------------------------------------------

namespace {

// The shard the calling thread last counted into, and whose it is.
struct ShardCache {
    // Ids start at 1, so 0 matches no VerdictCounts and a new thread's first count goes to
    // shardOfThisThread().
    std::uint64_t owner = 0;
    void* shard = nullptr;
};
// The tools link this library into the executable: the initial-exec model
// reads the cache without a call.
thread_local ShardCache shardCache __attribute__((tls_model("initial-exec")));
// Caches compare this id and not the object's address: a VerdictCounts built where a destroyed one
// stood would otherwise match a stale cache and add into a freed shard.
std::atomic<std::uint64_t> nextCountsId{1};

}  // namespace

VerdictCounts::VerdictCounts() : id_(nextCountsId.fetch_add(1)) {}

// Shards outlive the threads that made them and are freed only here, so no thread may still be
// counting or reading.
VerdictCounts::~VerdictCounts()
{
    for (Shard* s = shards_.load(); s != nullptr;) {
        Shard* next = s->next;
        delete s;
        s = next;
    }
}

// `seen` is how many slots the caller has already searched without the lock, so only slots added
// since need a look. If the caller saw 3 and another thread then put the same plugin in slot 3,
// the loop finds it there and no second slot is made.
int VerdictCounts::addSlot(const PluginRegistration* plugin, int seen)
{
    std::lock_guard guard(addLock_);
    const int now = used_.load(std::memory_order_relaxed);
    for (int i = seen; i < now; ++i)
        if (slots_[i].plugin.load(std::memory_order_relaxed) == plugin) return i;
    if (now == kSlots) return -1;
    Slot& slot = slots_[now];
    // Kept as a copy, so rows() can name the plugin without touching its registration again.
    slot.name = registrationName(plugin);
    slot.plugin.store(plugin, std::memory_order_relaxed);
    // Published last: a thread that reads the new number with acquire also sees the slot's name
    // and plugin.
    used_.store(now + 1, std::memory_order_release);
    return now;
}

VerdictCounts::Shard* VerdictCounts::shardOfThisThread()
{
    // First count on this thread, or this thread counted for another
    // VerdictCounts since: its shard here, made at its first count.
    const std::thread::id self = std::this_thread::get_id();
    // Pushes happen only under this lock, so a plain store of the new head is enough. Shards are
    // found by thread id, so a thread that went off to count elsewhere gets its old shard back.
    std::lock_guard guard(addLock_);
    Shard* shard = shards_.load(std::memory_order_relaxed);
    while (shard != nullptr && shard->thread != self) shard = shard->next;
    if (shard == nullptr) {
        shard = new Shard;
        shard->thread = self;
        shard->next = shards_.load(std::memory_order_relaxed);
        // The release store makes the shard's fields visible to a rows() that reaches it without
        // the lock.
        shards_.store(shard, std::memory_order_release);
    }
    shardCache = {id_, shard};
    return shard;
}

// Runs on the driver's walks. The usual case is a short search of the slots and one add; a lock is
// taken only for a new plugin, or when the thread's cache belongs to another VerdictCounts.
void VerdictCounts::count(const PluginRegistration* plugin, Verdict verdict)
{
    const int used = used_.load(std::memory_order_acquire);
    int slot = 0;
    while (slot < used && slots_[slot].plugin.load(std::memory_order_relaxed) != plugin) ++slot;
    // A search that ran to the end means the plugin was not among the slots seen; addSlot looks
    // again under the lock.
    if (__builtin_expect(slot == used, 0)) slot = addSlot(plugin, used);
    if (slot < 0) {
        overflow_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only this thread writes its shard: no atomic addition is needed.
    Shard* shard = __builtin_expect(shardCache.owner == id_, 1) ? static_cast<Shard*>(shardCache.shard)
                                                                 : shardOfThisThread();
    // Each slot has five counts in a row, in the order of Verdict: a hold in slot 2 is at 2 * 5 +
    // 3 = 13.
    shard->counts.add(slot * static_cast<int>(Verdict::Count) + static_cast<int>(verdict));
}

// May run while walks count. Each count is read whole, but the rows are not one moment's snapshot:
// visits counted meanwhile may show in one number and not yet in another.
std::vector<VerdictCounts::Row> VerdictCounts::rows() const
{
    std::vector<Row> out;
    const int used = used_.load(std::memory_order_acquire);
    for (int i = 0; i < used; ++i) {
        // The empty braces zero the counts, which the loops below add to.
        Row row{slots_[i].name, {}};
        for (const Shard* s = shards_.load(std::memory_order_acquire); s != nullptr; s = s->next)
            for (int v = 0; v < static_cast<int>(Verdict::Count); ++v)
                row.counts[v] += s->counts.read(i * static_cast<int>(Verdict::Count) + v);
        // Two registrations of one name (a plugin loaded again) share a row.
        bool merged = false;
        for (Row& r : out) {
            if (r.plugin != row.plugin) continue;
            for (int v = 0; v < static_cast<int>(Verdict::Count); ++v) r.counts[v] += row.counts[v];
            merged = true;
        }
        if (!merged) out.push_back(row);
    }
    return out;
}

std::string VerdictCounts::text(const std::string& indent) const
{
    const std::vector<Row> all = rows();
    if (all.empty()) return indent + "no plugin saw a packet\n";
    std::size_t width = 0;
    // The longest name sets the column width, so the verdicts line up under each other.
    for (const Row& r : all) width = std::max(width, r.plugin.size());
    std::string out;
    for (const Row& r : all) {
        char line[512];
        std::snprintf(line, sizeof line, "%-*s", static_cast<int>(width), r.plugin.c_str());
        out += indent + line;
        for (int v = 0; v < static_cast<int>(Verdict::Count); ++v) {
            std::snprintf(line, sizeof line, "  %s %" PRIu64, verdictName(static_cast<Verdict>(v)), r.counts[v]);
            out += line;
        }
        out += '\n';
    }
    if (const std::uint64_t lost = overflow_.load(); lost != 0)
        out += indent + "(" + std::to_string(lost) + " visits of plugins beyond the first 64 not counted)\n";
    return out;
}

// --- Records ---------------------------------------------------------------

std::string traceText(const TracedPacket& p)
{
    std::string out = std::to_string(p.number) + (p.direction == PktDirectionSend ? " send" : " receive");
    if (!p.adapter.empty()) out += " " + p.adapter;
    out += " " + std::to_string(p.frame.size()) + " bytes";
    if (!p.injector.empty()) out += ", injected by " + p.injector;
    out += ": " + frameSummary(p.frame) + "\n";
    for (const TracedVisit& v : p.visits) {
        // A resume has no filter, rank or value of its own, so it gets a shorter line. Its plugin
        // is empty when no hold had been told for it.
        if (v.resume) {
            out += "    let go on by " + (v.plugin.empty() ? std::string("its holder") : v.plugin) + ": " +
                   verdictName(v.verdict) + "\n";
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "    rank %-5lu ", static_cast<unsigned long>(v.rank));
        out += line + v.plugin + "  filter " + v.filter + " (value " + std::to_string(v.cookie) + "): " +
               verdictName(v.verdict);
        if (v.changed != 0) out += " (" + changedText(v.changed) + ")";
        out += "\n";
    }
    out += "    -> " + fateText(p) + "\n";
    return out;
}

// Gives one object without a line break; emit() adds it. The keys injected_by, changed and by are
// left out when they have nothing to say, so a reader must not expect them.
std::string traceJson(const TracedPacket& p)
{
    std::string out = "{\"packet\":" + std::to_string(p.number) + ",\"direction\":\"" +
                      (p.direction == PktDirectionSend ? "send" : "receive") + "\",\"adapter\":" +
                      jsonString(p.adapter) + ",\"length\":" + std::to_string(p.frame.size()) +
                      ",\"summary\":" + jsonString(frameSummary(p.frame));
    if (!p.injector.empty()) out += ",\"injected_by\":" + jsonString(p.injector);
    out += ",\"visits\":[";
    bool first = true;
    for (const TracedVisit& v : p.visits) {
        out += first ? "" : ",";
        first = false;
        if (v.resume) {
            out += "{\"resume\":\"" + std::string(verdictName(v.verdict)) + "\",\"plugin\":" + jsonString(v.plugin) +
                   "}";
            continue;
        }
        char answer[16];
        std::snprintf(answer, sizeof answer, "0x%08lX", static_cast<unsigned long>(v.answer));
        out += "{\"plugin\":" + jsonString(v.plugin) + ",\"filter\":" + jsonString(v.filter) +
               ",\"rank\":" + std::to_string(v.rank) + ",\"value\":" + std::to_string(v.cookie) + ",\"verdict\":\"" +
               verdictName(v.verdict) + "\",\"answer\":\"" + answer + "\"";
        // Needs no escaping, as changedText builds it from fixed words.
        if (v.changed != 0) out += ",\"changed\":\"" + changedText(v.changed) + "\"";
        out += "}";
    }
    out += "],\"fate\":\"" + std::string(fateName(p.fate)) + "\"";
    if (!p.by.empty()) out += ",\"by\":" + jsonString(p.by);
    return out + "}";
}

// --- WalkWatch -------------------------------------------------------------

WalkWatch::WalkWatch(std::FILE* text, std::FILE* json) : text_(text), json_(json)
{
    observer_.observe = &Observe;
    // The observer points back at this object, so the watch must stay where it is for as long as
    // it is installed.
    observer_.context = this;
    // Without a trace only the verdicts are counted, told straight to the
    // counts.
    observer_.visitsOnly = text_ == nullptr && json_ == nullptr;
    if (observer_.visitsOnly) observer_.countVisit = &CountVisit;
}

// Takes the driver's pointer away before the observer goes. It prints nothing: records still open
// are lost unless finish() ran.
WalkWatch::~WalkWatch() { uninstall(); }

void WalkWatch::install()
{
    DrvWalkObserver = &observer_;
    installed_ = true;
}

void WalkWatch::uninstall()
{
    // Clears the pointer only if it is still this watch's, so an observer set later by another
    // stays in place. Calling it twice does no harm.
    if (installed_ && DrvWalkObserver == &observer_) DrvWalkObserver = nullptr;
    installed_ = false;
}

void WalkWatch::frameStarting(std::uint64_t number)
{
    // Only a traced walk takes a frame's number.
    if (text_ == nullptr && json_ == nullptr) return;
    std::lock_guard guard(lock_);
    frame_ = number;
    // The thread is kept with the number so that a walk begun meanwhile on another thread does not
    // take this frame's number.
    frameThread_ = std::this_thread::get_id();
}

void WalkWatch::frameDone()
{
    if (text_ == nullptr && json_ == nullptr) return;
    std::lock_guard guard(lock_);
    frame_.reset();
}

void WalkWatch::printSummary()
{
    std::printf("  verdicts per plugin:\n%s", counts_.text("    ").c_str());
}

void WalkWatch::Observe(PVOID context, const WalkEvent* event)
{
    // Only a tracing watch hears events: without a trace the visits go to
    // CountVisit.
    static_cast<WalkWatch*>(context)->observe(*event);
}

void WalkWatch::CountVisit(PVOID context, const PluginRegistration* plugin, ULONG acted, ULONG changed)
{
    // Takes no lock_: VerdictCounts does its own guarding.
    static_cast<WalkWatch*>(context)->counts_.count(plugin, verdictOf(acted, changed));
}

// Opens a record for the packet; the caller holds lock_. The frame is copied here, so changes
// plugins make later show as changed bits on their visits and not in the record's bytes.
void WalkWatch::begin(const WalkEvent& e)
{
    auto it = open_.find(e.packet);
    // A packet of the same address still open ended unseen (a hold never
    // let go on, freed by the driver): it is told as it stands.
    if (it != open_.end()) {
        emit(it->second);
        open_.erase(it);
    }
    Open& open = open_[e.packet];
    TracedPacket& p = open.packet;
    p.direction = e.direction;
    // With a limit of 2 the third walk of a direction has 3 > 2 and is hidden. It is still
    // followed to its end, so its later events find their record. The mask keeps the index within
    // the four counters.
    if (limit_ != 0 && ++begun_[e.direction & 3] > limit_) open.shown = false;
    if (frame_ && frameThread_ == std::this_thread::get_id()) {
        p.number = *frame_;
    } else {
        p.number = nextNumber_;
    }
    // Stays above every number given so far: after frame 10 the next unnumbered walk is 11, and a
    // later frame 4 leaves it at 11.
    nextNumber_ = std::max(nextNumber_, p.number + 1);
    const Binding* binding = static_cast<const Binding*>(e.binding);
    // The tag is checked before the name is read, so only a real binding is asked for its adapter.
    if (binding != nullptr && binding->tag == TagBinding) p.adapter = binding->lowerNameNarrow;
    p.injector = registrationName(e.plugin);
    p.frame.reserve(1536);
    // The MAC header may lie apart from the packet's own buffers; putting it first gives the frame
    // in wire order.
    if (e.header != nullptr) appendBuffers(p.frame, e.header);
    if (e.frame != nullptr) appendBuffers(p.frame, e.frame->Private.Head);
}

// Prints a record but leaves it in open_ for the caller to remove. Callers hold lock_, which keeps
// the lines of two records from mixing.
void WalkWatch::emit(Open& open)
{
    if (!open.shown) return;
    TracedPacket& p = open.packet;
    // Still open here means no final end was told, so the fate is set to held.
    if (!open.ended) p.fate = WalkFateHeld;
    // Resumed as dropped or absorbed: the holder decided.
    if (p.by.empty() && p.fate != WalkFateSent && p.fate != WalkFateIndicated) p.by = open.holder;
    if (text_ != nullptr) std::fputs(traceText(p).c_str(), text_);
    if (json_ != nullptr) std::fputs((traceJson(p) + "\n").c_str(), json_);
    traced_.fetch_add(1, std::memory_order_relaxed);
}

void WalkWatch::observe(const WalkEvent& e)
{
    // Counted before lock_ is taken and whatever the limit says, so the summary covers hidden
    // records too.
    if (e.kind == WalkEventVisit) counts_.count(e.plugin, verdictOf(e.acted, e.changed));
    if (text_ == nullptr && json_ == nullptr) return;

    std::lock_guard guard(lock_);
    if (e.kind == WalkEventBegin) {
        begin(e);
        return;
    }
    auto it = open_.find(e.packet);
    if (it == open_.end()) {
        // A walk that began before the watch was installed: told from here on.
        WalkEvent start{};
        start.kind = WalkEventBegin;
        start.direction = e.direction;
        start.packet = e.packet;
        // Only direction and packet are known for such a walk, so its record has no adapter,
        // injector or frame bytes.
        begin(start);
        it = open_.find(e.packet);
    }
    Open& open = it->second;
    TracedPacket& p = open.packet;
    switch (e.kind) {
    case WalkEventVisit: {
        TracedVisit v;
        v.plugin = registrationName(e.plugin);
        v.filter = filterName(e.filter);
        v.rank = e.rank;
        v.cookie = e.cookie;
        v.verdict = verdictOf(e.acted, e.changed);
        v.answer = e.answer;
        v.changed = e.changed;
        if (v.verdict != Verdict::Hold) {
            p.visits.push_back(v);
            break;
        }
        open.holds += 1;
        open.holder = v.plugin;
        // More holds than resumes means this hold came in its natural order and simply goes at the
        // end.
        if (open.holds > open.resumes) {
            p.visits.push_back(v);
            break;
        }
        // Its resume was told first (from another thread): the hold goes
        // in front of that resume, which it names.
        int seen = 0;
        for (auto r = p.visits.begin(); r != p.visits.end(); ++r) {
            if (r->resume && ++seen == open.holds) {
                // The name is written before the insert, which may move the vector's storage and
                // leave r unusable; the loop ends at once for the same reason. With one resume
                // told and its hold arriving late, holds is 1, so the first resume gets the name
                // and the hold lands in front of it.
                r->plugin = v.plugin;
                p.visits.insert(r, v);
                break;
            }
        }
        break;
    }
    case WalkEventResume: {
        open.resumes += 1;
        TracedVisit v;
        v.resume = true;
        // The holder is known only if the matching hold was told. Otherwise the name stays empty,
        // and the late hold fills it in above.
        v.plugin = open.holds >= open.resumes ? open.holder : "";
        v.verdict = verdictOf(e.acted, 0);
        p.visits.push_back(v);
        break;
    }
    // A hold gives two ends: a held one when the walk stops and the final one after the resume.
    // Another thread may tell the final end first: with holds 1, resumes 1 and heldEnds 0 the
    // record waits, and the late held end brings heldEnds to 1 and prints it.
    case WalkEventEnd:
        if (e.fate == WalkFateHeld) {
            open.heldEnds += 1;
        } else {
            p.fate = e.fate;
            // Empty when the end names no plugin; emit() then puts in the last holder, unless the
            // packet was sent or indicated.
            p.by = registrationName(e.plugin);
            open.ended = true;
        }
        // Done once the final end is in and every resume's hold was told.
        if (open.ended && open.holds >= open.resumes && open.heldEnds >= open.resumes) {
            emit(open);
            // Leaves the address free for the next packet that uses it; `open` and `p` refer to
            // nothing after this.
            open_.erase(it);
        }
        break;
    default:
        break;
    }
}

// Prints the leftovers in the order of their packet addresses, not of their numbers, since that is
// how open_ is sorted. The streams are flushed but not closed.
void WalkWatch::finish()
{
    std::lock_guard guard(lock_);
    for (auto& [packet, open] : open_) emit(open);
    open_.clear();
    if (text_ != nullptr) std::fflush(text_);
    if (json_ != nullptr) std::fflush(json_);
}

}  // namespace vokhost

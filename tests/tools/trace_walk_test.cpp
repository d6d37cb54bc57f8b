// The verdict trace, the verdicts per plugin and the effective order, on a
// scene with the sample plugins passthrough (every packet) and portfilter
// (ports 23 and 445), ordered by an Order key: passthrough by an entry of
// its own, portfilter by the default entry.
#include <gtest/gtest.h>
#include <platform/loader.h>
#include <platform/system.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "dissect.h"
#include "order_view.h"
#include "vok_scene.h"
#include "walk_trace.h"

using vokhost::WalkWatch;

namespace {

// Ends inside an open registry key: each use adds the rest of the path and the closing bracket.
const std::string kServices = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// An Ethernet frame with IPv4 from 10.0.0.1 to 10.0.0.2 carrying TCP (a
// SYN) or UDP (`payload` after the header) between the ports.
std::vector<UCHAR> ipFrame(UCHAR protocol, USHORT sourcePort, USHORT destinationPort,
                           const std::vector<UCHAR>& payload = {})
{
    // Any protocol other than 6 gets the 8-byte UDP layout.
    const std::size_t l4 = protocol == 6 ? 20 : 8;
    // The zero fill is relied on below: only nonzero bytes are written, and the checksums stay 0.
    // TCP gives 14 + 20 + 20 = 54 bytes, the length the trace tests expect.
    std::vector<UCHAR> f(14 + 20 + l4, 0);
    for (int i = 0; i < 6; ++i) f[i] = 0x02, f[6 + i] = 0x04;
    f[12] = 0x08;
    // The IPv4 total length leaves out the 14 bytes of the Ethernet header: UDP with 4 payload
    // bytes gives 20 + 8 + 4 = 32 in a frame of 46.
    const std::size_t total = 20 + l4 + payload.size();
    UCHAR* ip = &f[14];
    // Version 4 and a header of 5 words of 4 bytes, so the transport header starts at ip + 20.
    ip[0] = 0x45;
    ip[2] = static_cast<UCHAR>(total >> 8), ip[3] = static_cast<UCHAR>(total);
    ip[8] = 64, ip[9] = protocol;
    ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
    UCHAR* t = ip + 20;
    t[0] = static_cast<UCHAR>(sourcePort >> 8), t[1] = static_cast<UCHAR>(sourcePort);
    t[2] = static_cast<UCHAR>(destinationPort >> 8), t[3] = static_cast<UCHAR>(destinationPort);
    if (protocol == 6) {
        // A header of 5 words, the SYN flag, and the window's high byte: 0x2000 is the "win 8192"
        // of the expected summaries.
        t[12] = 0x50, t[13] = 0x02, t[14] = 0x20;
    } else {
        // The UDP length counts its own header, so 4 payload bytes give 12.
        t[4] = static_cast<UCHAR>((8 + payload.size()) >> 8), t[5] = static_cast<UCHAR>(8 + payload.size());
    }
    // This must stay behind the header writes: growing the vector may move its memory, which
    // leaves ip and t dangling.
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// --- A small strict JSON reader: what a script would do with the lines ---

struct Json {
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> v;
    // The accessors throw on a value of another type, a missing key or an index past the end, so a
    // record of the wrong shape fails the test instead of reading garbage.
    const Json& operator[](const std::string& key) const { return std::get<std::map<std::string, Json>>(v).at(key); }
    const Json& operator[](std::size_t i) const { return std::get<std::vector<Json>>(v).at(i); }
    bool has(const std::string& key) const { return std::get<std::map<std::string, Json>>(v).count(key) != 0; }
    const std::string& str() const { return std::get<std::string>(v); }
    double num() const { return std::get<double>(v); }
    std::size_t size() const { return std::get<std::vector<Json>>(v).size(); }
};

// A recursive descent reader: value() calls itself for members and elements, and all the routines
// move the one cursor at_ forward. Every error is thrown, with the position reached. The text is
// held by reference and must outlive the reader.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    // The one value the text holds, or throws.
    Json document()
    {
        Json j = value();
        space();
        // Only white space may follow the value, so two records run together on one line are an
        // error.
        if (at_ != s_.size()) fail("text after the value");
        return j;
    }

private:
    [[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + " at " + std::to_string(at_)); }
    void space()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Skips white space even when it then returns false; the cursor passes c itself only on a
    // match.
    bool eat(char c)
    {
        space();
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    void expect(char c)
    {
        if (!eat(c)) fail("unexpected character");
    }
    Json value()
    {
        space();
        if (at_ >= s_.size()) fail("no value");
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            std::map<std::string, Json> o;
            if (eat('}')) return {o};
            // A comma commits to another member, so a trailing one as in {"a":1,} fails in
            // string(), which finds the brace instead of a quote.
            do {
                space();
                std::string key = string();
                expect(':');
                // value() runs before the insertion, so the cursor is past the member's value by
                // the time a repeated key is turned down.
                if (!o.emplace(key, value()).second) fail("duplicate key");
            } while (eat(','));
            expect('}');
            return {o};
        }
        if (c == '[') {
            ++at_;
            std::vector<Json> a;
            if (eat(']')) return {a};
            // After a trailing comma value() meets the closing bracket, and std::stod throws
            // because it finds no number there.
            do a.push_back(value());
            while (eat(','));
            expect(']');
            return {a};
        }
        if (c == '"') return {string()};
        // Only the word's own length is compared. A longer word such as "truex" matches here and
        // fails in the caller, which finds the x where a comma, a closing bracket or the end must
        // be.
        for (auto [word, j] : {std::pair{"true", Json{true}}, {"false", Json{false}}, {"null", Json{nullptr}}}) {
            if (s_.compare(at_, std::strlen(word), word) == 0) return at_ += std::strlen(word), j;
        }
        std::size_t used = 0;
        // Throws by itself when no number starts here, so an unknown word also ends up as an
        // error.
        const double n = std::stod(s_.substr(at_), &used);
        // std::stod also takes forms JSON does not have, such as "nan", "+1" or ".5"; the test of
        // the first character turns these down.
        if (used == 0 || !(std::isdigit(static_cast<unsigned char>(c)) || c == '-')) fail("bad number");
        at_ += used;
        return {n};
    }
    // Skips no white space of its own: the cursor must already be on the opening quote.
    std::string string()
    {
        if (at_ >= s_.size() || s_[at_] != '"') fail("string expected");
        ++at_;
        std::string out;
        while (true) {
            if (at_ >= s_.size()) fail("unterminated string");
            // Unsigned, because where char is signed a byte such as 0xE9 would be negative and
            // fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return out;
            if (c < 0x20) fail("raw control character in a string");
            // Bytes from 0x80 up are copied as they are, without a check that they form UTF-8.
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) fail("cut escape");
            const char e = s_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (at_ + 4 > s_.size()) fail("cut \\u");
                const unsigned code = std::stoul(s_.substr(at_, 4), nullptr, 16);
                at_ += 4;
                // The code is stored as UTF-8 in one, two or three bytes. 0xE9 becomes C3 A9;
                // 0xFFFD becomes EF BF BD.
                if (code < 0x80) {
                    out += static_cast<char>(code);
                } else if (code < 0x800) {
                    out += static_cast<char>(0xC0 | code >> 6), out += static_cast<char>(0x80 | (code & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | code >> 12), out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (code & 0x3F));
                }
                break;
            }
            default: fail("bad escape");
            }
        }
    }
    const std::string& s_;
    std::size_t at_ = 0;
};

// --- The scene ---------------------------------------------------------------

class TraceScene : public vok_test::VokScene {
protected:
    // The registry is filled before the start and before the plugins load, and the bind comes
    // after both. A failed ASSERT leaves early and TearDown still runs, so TearDown must cope with
    // a scene half built.
    void SetUp() override
    {
        VokScene::SetUp();
        platform::takeDebugOutput();
        // The Order values are hexadecimal: 0x0a is the 10 and 0x32 the 50 that the order test
        // expects.
        loadRegistry(kServices + "portfilter\\Parameters]\n\"Ports\"=\"23, 445\"\n\n" + kServices +
                     "VOK\\Parameters\\Order\\first]\n\"Type\"=dword:00000000\n\"Order\"=dword:0000000a\n"
                     "\"Name\"=\"PassThrough\"\n\n" +
                     kServices +
                     "VOK\\Parameters\\Order\\rest]\n\"Type\"=dword:00000001\n\"Order\"=dword:00000032\n"
                     "\"Name\"=\"others\"\n");
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
        start();
        for (const char* name : {"passthrough", "portfilter"}) {
            PDRIVER_OBJECT driver = nullptr;
            std::string error;
            ASSERT_EQ(platform::loader::loadDriverFile(std::string(VOK_PLUGIN_DIR) + "/" + name + ".so", "", &driver,
                                                       &error),
                      STATUS_SUCCESS)
                << error;
            // Added only after a successful load, so TearDown unloads just the drivers that are
            // really there.
            plugins.push_back(driver);
        }
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        // The stream allocates buffer and may move it as it grows; buffer and size are current
        // only after a flush or a close.
        out = open_memstream(&buffer, &size);
    }
    // The watch goes first, as it writes to out. The stream is closed before its buffer is freed,
    // and the bindings are undone before the plugins are unloaded, last loaded first.
    void TearDown() override
    {
        watch.reset();
        // Still null when SetUp stopped early; free takes a null buffer as well.
        if (out != nullptr) std::fclose(out);
        std::free(buffer);
        scene->unbindAll();
        for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) platform::loader::unloadDriver(*it);
        platform::takeDebugOutput();
        VokScene::TearDown();
    }
    void watchWith(bool json, std::uint64_t limit = 0)
    {
        // The one stream serves as either the text or the JSON output, and the other is null.
        watch = std::make_unique<WalkWatch>(json ? nullptr : out, json ? out : nullptr);
        // Set before the install, so that it holds from the first packet on. With 0 all four
        // packets of traffic() are traced.
        watch->limitPerDirection(limit);
        watch->install();
    }
    // Sends TCP to 445, TCP to 80, and receives UDP to 23 and TCP to 80.
    void traffic()
    {
        tcpip->send(upper, ipFrame(6, 1025, 445));
        tcpip->send(upper, ipFrame(6, 1026, 80));
        nic->indicate(ipFrame(17, 5000, 23, std::vector<UCHAR>(4, 0)));
        nic->indicate(ipFrame(6, 80, 1026));
        ASSERT_TRUE(tcpip->waitForSends());
    }
    // finish() must come before the flush, so that what it still writes is in the copy. Needs an
    // earlier watchWith().
    std::string printed()
    {
        watch->finish();
        std::fflush(out);
        return std::string(buffer, size);
    }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    std::vector<PDRIVER_OBJECT> plugins;
    std::unique_ptr<WalkWatch> watch;
    std::FILE* out = nullptr;
    char* buffer = nullptr;
    std::size_t size = 0;
};

TEST_F(TraceScene, TraceShowsThePortFilterDroppingAndPassthroughPassing)
{
    watchWith(false);
    traffic();
    const std::string text = printed();
    // Matches up to the next space, so the test does not depend on the name the adapter got.
    const std::string n = "\\\\Device\\\\[^ ]+";  // the adapter's name
    // The pieces are regular expressions, joined in packet order. Ranks 1 to 4 are portfilter's,
    // and each pattern takes either of two ranks for its port.
    const std::string expected[] = {
        // Send: passthrough (order 10) before portfilter (order 50).
        "1 send " + n + " 54 bytes: IP 10.0.0.1.1025 > 10.0.0.2.445: Flags \\[S\\], seq 0, win 8192, length 0\n"
        "    rank 0 +passthrough  filter AllTraffic \\(value 0\\): pass\n"
        "    rank [34] +portfilter  filter portfilter \\(value 445\\): drop\n"
        "    -> dropped by portfilter\n",
        "2 send " + n + " 54 bytes: IP 10.0.0.1.1026 > 10.0.0.2.80: .*\n"
        "    rank 0 +passthrough  filter AllTraffic \\(value 0\\): pass\n"
        "    -> sent\n",
        // Receive: the reverse; portfilter drops before passthrough sees it.
        "3 receive " + n + " 46 bytes: IP 10.0.0.1.5000 > 10.0.0.2.23: UDP, length 4\n"
        "    rank [12] +portfilter  filter portfilter \\(value 23\\): drop\n"
        "    -> dropped by portfilter\n",
        "4 receive " + n + " 54 bytes: IP 10.0.0.1.80 > 10.0.0.2.1026: .*\n"
        "    rank 0 +passthrough  filter AllTraffic \\(value 0\\): pass\n"
        "    -> indicated\n",
    };
    std::string pattern;
    for (const std::string& e : expected) pattern += e;
    // regex_match must cover the whole text, so an extra line or visit fails too.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
    EXPECT_EQ(watch->packetsTraced(), 4u);

    // The same visits, counted per plugin.
    const auto rows = watch->counts().rows();
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, std::vector<std::uint64_t>> counts;
    for (const auto& r : rows) counts[r.plugin] = std::vector<std::uint64_t>(r.counts, r.counts + 5);
    // The five counts are pass, drop, absorb, hold and replace. passthrough sees packets 1, 2 and
    // 4, as packet 3 is dropped before its turn.
    EXPECT_EQ(counts["passthrough"], (std::vector<std::uint64_t>{3, 0, 0, 0, 0}));
    // Packets 1 and 3 only: those to or from port 80 match no filter of portfilter, so they do not
    // count as passes.
    EXPECT_EQ(counts["portfilter"], (std::vector<std::uint64_t>{0, 2, 0, 0, 0}));
    EXPECT_NE(watch->counts().text().find("portfilter   pass 0  drop 2  absorb 0  hold 0  replace 0"),
              std::string::npos)
        << watch->counts().text();
}

TEST_F(TraceScene, LimitTracesTheFirstPacketsOfEachDirectionAndCountsAll)
{
    watchWith(false, 1);
    traffic();
    const std::string text = printed();
    EXPECT_NE(text.find("1 send "), std::string::npos) << text;
    // Numbers are given to untraced packets too: the first receive is 3 although packet 2 was not
    // printed.
    EXPECT_NE(text.find("3 receive "), std::string::npos) << text;
    EXPECT_EQ(text.find("2 send "), std::string::npos) << text;
    EXPECT_EQ(text.find("4 receive "), std::string::npos) << text;
    EXPECT_EQ(watch->packetsTraced(), 2u);
    std::uint64_t visits = 0;
    for (const auto& r : watch->counts().rows())
        for (std::uint64_t c : r.counts) visits += c;
    EXPECT_EQ(visits, 5u);  // passthrough 3, portfilter 2, as without the limit
}

TEST_F(TraceScene, JsonLinesParseAndCarryTheTrace)
{
    watchWith(true);
    traffic();
    // A DNS name of quotes, backslashes, a control byte and a non-ASCII
    // byte: the summary holds them, the JSON line must escape them.
    const std::vector<UCHAR> dns = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                    5,    '"',  '\\', 0x01, 0xE9, '}', 0, 0, 1, 0, 1};
    const auto odd = ipFrame(17, 1025, 53, dns);
    tcpip->send(upper, odd);
    std::istringstream lines(printed());
    std::vector<Json> records;
    for (std::string line; std::getline(lines, line);) {
        // A line that does not parse ends the test here and is shown in the message.
        ASSERT_NO_THROW(records.push_back(JsonReader(line).document())) << line;
    }
    // Four from traffic() and the odd one.
    ASSERT_EQ(records.size(), 5u);
    const Json& first = records[0];
    EXPECT_EQ(first["packet"].num(), 1);
    EXPECT_EQ(first["direction"].str(), "send");
    EXPECT_EQ(first["length"].num(), 54);
    EXPECT_EQ(first["summary"].str(), "IP 10.0.0.1.1025 > 10.0.0.2.445: Flags [S], seq 0, win 8192, length 0");
    ASSERT_EQ(first["visits"].size(), 2u);
    EXPECT_EQ(first["visits"][0]["plugin"].str(), "passthrough");
    EXPECT_EQ(first["visits"][0]["verdict"].str(), "pass");
    EXPECT_EQ(first["visits"][1]["plugin"].str(), "portfilter");
    EXPECT_EQ(first["visits"][1]["filter"].str(), "portfilter");
    EXPECT_EQ(first["visits"][1]["value"].num(), 445);
    EXPECT_EQ(first["visits"][1]["verdict"].str(), "drop");
    EXPECT_EQ(first["fate"].str(), "dropped");
    EXPECT_EQ(first["by"].str(), "portfilter");
    EXPECT_EQ(records[1]["fate"].str(), "sent");
    // A packet that was sent has no "by" key at all, rather than an empty one.
    EXPECT_FALSE(records[1].has("by"));
    EXPECT_EQ(records[2]["direction"].str(), "receive");
    // The drop ends the walk, so passthrough has no visit in the record.
    EXPECT_EQ(records[2]["visits"].size(), 1u);
    EXPECT_EQ(records[3]["fate"].str(), "indicated");
    // The odd name: decoded, the summary is what the dissector made, but for
    // the byte that is not UTF-8, which became U+FFFD.
    std::string summary = vokhost::frameSummary(odd);
    // The quote and the backslash stand as they are, while 0x01 and 0xE9 appear as the octal text
    // \001 and \351 (3 * 64 + 5 * 8 + 1 = 233 = 0xE9).
    EXPECT_NE(summary.find("\"\\\\001\\351}."), std::string::npos) << summary;
    // Equality after decoding shows that the escaping lost and added nothing.
    EXPECT_EQ(records[4]["summary"].str(), summary);
}

TEST_F(TraceScene, OrderShowsEachAttachmentWithWhereItsOrderValueCameFrom)
{
    // Needs no watch and no traffic: the order is there once the adapter is bound.
    const std::vector<vokhost::AdapterOrder> all = vokhost::effectiveOrder();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].adapter, nic->name());
    // passthrough on AllTraffic; portfilter on two filters per port.
    ASSERT_EQ(all[0].send.size(), 5u);
    EXPECT_EQ(all[0].send[0].plugin, "passthrough");
    EXPECT_EQ(all[0].send[0].order, 10u);
    EXPECT_EQ(all[0].send[0].source, "Order entry 1 (Name \"PassThrough\")");
    // Index 0 is passthrough, and the other four are portfilter's: 2 ports with 2 filters each.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(all[0].send[i].plugin, "portfilter");
        EXPECT_EQ(all[0].send[i].order, 50u);
        EXPECT_EQ(all[0].send[i].source, "default: Order entry 2 (Type 1, Name \"others\")");
        EXPECT_TRUE(all[0].send[i].visitOnce);
        // The send list ascends without gaps, so a rank equals its index.
        EXPECT_EQ(all[0].send[i].rank, i);
    }
    ASSERT_EQ(all[0].receive.size(), 5u);
    // The receive list is held in walking order, highest rank first: it runs from rank 4 down to
    // passthrough at the back.
    EXPECT_EQ(all[0].receive.back().plugin, "passthrough");
    EXPECT_EQ(all[0].receive.front().rank, 4u);

    const std::string text = vokhost::effectiveOrderText();
    // A search, not a full match, as the adapter's name stands before this part. Either port may
    // come first at rank 1.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(", send \\(ascending rank\\):\n +1\\. rank 0 +passthrough +filter AllTraffic \\(value 0\\) +"
                         "order 10 +Order entry 1 \\(Name \"PassThrough\"\\), visited once per packet\n +2\\. rank 1 +portfilter +filter "
                         "portfilter \\(value (23|445)\\) +order 50 +default: Order entry 2 \\(Type 1, Name "
                         "\"others\"\\), visited once per packet\n")))
        << text;
    // The positions count from 1 again while the ranks descend, so position 1 shows rank 4.
    EXPECT_TRUE(std::regex_search(text, std::regex(", receive \\(descending rank\\):\n +1\\. rank 4 +portfilter")))
        << text;
}

}  // namespace

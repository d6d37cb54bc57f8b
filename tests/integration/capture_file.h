// Sample captures for the scenes: the frames of a classic pcap file, and
// libpcap's own compiled filter to tell which of them an expression selects.
#pragma once
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VOK_TEST_CAPTURES
#define VOK_TEST_CAPTURES "tests/data/captures"
#endif

namespace vok_test {

using Frame = std::vector<unsigned char>;

// The frames of a classic pcap file (either byte order, Ethernet link type);
// empty when the file is missing or not such a file.
inline std::vector<Frame> readCapture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    Frame file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Frame> frames;
    if (file.size() < 24) return frames;
    auto word = [&](std::size_t at, bool swap) {
        unsigned v;
        std::memcpy(&v, &file[at], 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    const unsigned magic = word(0, false);
    const bool swap = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    if (!swap && magic != 0xA1B2C3D4u && magic != 0xA1B23C4Du) return frames;
    if (word(20, swap) != 1) return frames;  // DLT_EN10MB
    for (std::size_t at = 24; at + 16 <= file.size();) {
        const unsigned included = word(at + 8, swap);
        at += 16;
        if (at + included > file.size()) break;
        frames.emplace_back(file.begin() + at, file.begin() + at + included);
        at += included;
    }
    return frames;
}

inline std::string captureFile(const char* name) { return std::string(VOK_TEST_CAPTURES) + "/" + name; }

// A filter expression compiled by libpcap for Ethernet frames.
class Bpf {
public:
    explicit Bpf(const std::string& expression) : dead_(pcap_open_dead(DLT_EN10MB, 65535))
    {
        compiled_ = dead_ != nullptr &&
                    pcap_compile(dead_, &program_, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
        EXPECT_TRUE(compiled_) << expression << ": " << (dead_ ? pcap_geterr(dead_) : "no handle");
    }
    ~Bpf()
    {
        if (compiled_) pcap_freecode(&program_);
        if (dead_ != nullptr) pcap_close(dead_);
    }
    Bpf(const Bpf&) = delete;
    Bpf& operator=(const Bpf&) = delete;

    bool matches(const Frame& frame) const
    {
        if (!compiled_) return false;
        pcap_pkthdr header{};
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        return pcap_offline_filter(&program_, &header, frame.data()) != 0;
    }
    std::size_t count(const std::vector<Frame>& frames) const
    {
        std::size_t n = 0;
        for (const Frame& f : frames) n += matches(f);
        return n;
    }
    // The bytes of the frames it selects.
    std::size_t bytes(const std::vector<Frame>& frames) const
    {
        std::size_t n = 0;
        for (const Frame& f : frames) n += matches(f) ? f.size() : 0;
        return n;
    }

private:
    pcap_t* dead_;
    bpf_program program_{};
    bool compiled_ = false;
};

}  // namespace vok_test

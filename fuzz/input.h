// Reading a fuzzer's input as a stream: bytes, little-endian words and runs
// of bytes, answering zeros and short runs once the input is used up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

struct Input {
    const std::uint8_t* at;
    std::size_t left;

    std::uint8_t byte() { return left ? (--left, *at++) : 0; }
    std::uint32_t word()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t(byte()) << (8 * i);
        return v;
    }
    // Copies up to `n` bytes to `out`; answers how many.
    std::size_t take(void* out, std::size_t n)
    {
        n = n < left ? n : left;
        if (n != 0) std::memcpy(out, at, n);
        at += n;
        left -= n;
        return n;
    }
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        std::vector<std::uint8_t> out(n < left ? n : left);
        take(out.data(), out.size());
        return out;
    }
};

}  // namespace fuzz

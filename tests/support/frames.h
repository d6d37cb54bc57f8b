// Frames for tests that send or indicate traffic.
#pragma once
#include <nt/ndis.h>

#include <cstddef>
#include <numeric>
#include <vector>

namespace vok_test {

// An Ethernet frame of `size` bytes carrying IPv4 (type 0x0800), its other
// bytes counting up from `seed`, so that every byte shows where it came from.
inline std::vector<UCHAR> frameOf(std::size_t size, UCHAR seed = 1)
{
    std::vector<UCHAR> f(size);
    std::iota(f.begin(), f.end(), seed);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

}  // namespace vok_test

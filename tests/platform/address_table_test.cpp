// The platform's table of records by address, against a plain map: random
// insertions, look-ups and erasures over a small range of addresses, so that
// runs of colliding entries form, wrap around the end of the table and are
// broken by erasures, while the table grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "address_table.h"

namespace {

using Key = const int*;

Key keyOf(std::uint32_t n) { return reinterpret_cast<Key>(static_cast<std::uintptr_t>(4 * (n + 1))); }

TEST(AddressTable, AgreesWithAMapThroughGrowthCollisionsAndErasures)
{
    platform::detail::AddressTable<Key, int> table;
    std::map<Key, int> model;
    std::mt19937 random(9);
    for (int step = 0; step < 200000; ++step) {
        // The range widens over the run, so that the table grows while
        // entries come and go.
        const std::uint32_t range = 16 + static_cast<std::uint32_t>(step / 100);
        const Key key = keyOf(random() % range);
        const bool present = model.count(key) != 0;
        switch (random() % 3) {
        case 0: {
            int* filed = table.insert(key, step);
            ASSERT_EQ(filed == nullptr, present) << "step " << step;
            if (!present) model[key] = step;
            break;
        }
        case 1:
            if (present) {
                table.erase(key);
                model.erase(key);
            }
            break;
        default: {
            int* found = table.find(key);
            ASSERT_EQ(found != nullptr, present) << "step " << step;
            if (found != nullptr) {
                ASSERT_EQ(*found, model[key]) << "step " << step;
            }
        }
        }
        ASSERT_EQ(table.size(), model.size());
    }
    std::size_t seen = 0;
    table.forEach([&](Key key, int value) {
        ++seen;
        EXPECT_EQ(model.at(key), value);
    });
    EXPECT_EQ(seen, model.size());
}

}  // namespace

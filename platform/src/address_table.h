// A table of records by address, for the accounting the platform keeps on
// every packet (the held indications): open addressing with linear probing
// in a table of a power-of-two size kept at most half full, so that a
// look-up is a multiplication and a probe or two, and a steady stream of
// insertions and erasures allocates nothing.
//
//     AddressTable<PNDIS_PACKET, HeldPacket> held;
//     held.insert(packet, {adapter});   // null: filed already
//     if (HeldPacket* h = held.find(packet)) ...
//     held.erase(packet);               // filed
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::detail {

template <class Key, class Value>
class AddressTable {
public:
    Value* find(Key key)
    {
        for (std::size_t i = home(key);; i = next(i)) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == nullptr) return nullptr;
        }
    }
    // Files `key` (not null) with `value`; null when it is filed already.
    Value* insert(Key key, const Value& value)
    {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t i = home(key);
        for (; slots_[i].key != nullptr; i = next(i))
            if (slots_[i].key == key) return nullptr;
        slots_[i] = {key, value};
        ++used_;
        return &slots_[i].value;
    }
    // Takes `key`, which is filed, off the table. The entries after it in
    // its run move back into the hole, so that no probe stops short of them.
    void erase(Key key)
    {
        std::size_t hole = home(key);
        while (slots_[hole].key != key) hole = next(hole);
        for (std::size_t j = next(hole); slots_[j].key != nullptr; j = next(j)) {
            // An entry stays where it is when its home lies cyclically in
            // (hole, j]: a probe for it never passes the hole.
            const std::size_t k = home(slots_[j].key);
            const bool stays = hole < j ? (k > hole && k <= j) : (k > hole || k <= j);
            if (stays) continue;
            slots_[hole] = slots_[j];
            hole = j;
        }
        slots_[hole].key = nullptr;
        --used_;
    }
    std::size_t size() const { return used_; }
    template <class F>
    void forEach(F f) const
    {
        for (const Slot& slot : slots_)
            if (slot.key != nullptr) f(slot.key, slot.value);
    }

private:
    struct Slot {
        Key key = nullptr;
        Value value{};
    };
    std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
    std::size_t home(Key key) const
    {
        // Fibonacci hashing: the high bits of the product, which spread
        // addresses a constant stride apart evenly.
        return static_cast<std::uint32_t>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(key)) *
                                          2654435769u) >>
               shift_;
    }
    void grow()
    {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        shift_ -= 1;
        used_ = 0;
        for (const Slot& slot : old)
            if (slot.key != nullptr) insert(slot.key, slot.value);
    }
    static constexpr unsigned kFirstBits = 6;
    std::vector<Slot> slots_ = std::vector<Slot>(std::size_t(1) << kFirstBits);
    unsigned shift_ = 32 - kFirstBits;
    std::size_t used_ = 0;
};

}  // namespace platform::detail

#pragma once
// Word-array bitsets: the cell sets of the board and the placement and key
// sets of the move cache.

#include <cstdint>
#include <span>
#include <vector>

namespace polycorn::bits {

using Words = std::vector<uint64_t>;
using View = std::span<const uint64_t>;
using Span = std::span<uint64_t>;

constexpr uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }

inline bool test(View w, uint64_t i) { return (w[i >> 6] >> (i & 63)) & 1u; }
inline void set(Span w, uint64_t i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
inline void clear(Span w, uint64_t i) { w[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

inline bool any(View w) {
    for (uint64_t word : w) {
        if (word != 0) return true;
    }
    return false;
}

inline uint64_t popcount(uint64_t x) {
#ifdef __POPCNT__
    return static_cast<uint64_t>(__builtin_popcountll(x));
#else
    // Without the instruction the builtin is a library call; this is inline.
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
#endif
}

inline uint64_t count(View w) {
    uint64_t n = 0;
    for (uint64_t word : w) n += popcount(word);
    return n;
}

// Calls f with the index of every set bit, ascending.
template <class F>
void for_each(View w, F&& f) {
    for (uint64_t i = 0; i < w.size(); ++i) {
        for (uint64_t word = w[i]; word != 0; word &= word - 1) {
            f(i * 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
        }
    }
}

// Sets the lowest `n` bits of w and clears the others.
inline void fill_lowest(Span w, uint64_t n) {
    for (uint64_t i = 0; i < w.size(); ++i) {
        const uint64_t low = i * 64;
        w[i] = n >= low + 64 ? ~uint64_t{0} : n > low ? (uint64_t{1} << (n - low)) - 1 : 0;
    }
}

}  // namespace polycorn::bits

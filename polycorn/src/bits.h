#pragma once
// Word-array bitsets: the cell sets of the board and the placement and key
// sets of the move cache.

#include <cstdint>
#include <vector>

namespace polycorn::bits {

using Words = std::vector<uint64_t>;

constexpr uint64_t words_for(uint64_t bits) { return (bits + 63) / 64; }

inline bool test(const Words& w, uint64_t i) { return (w[i >> 6] >> (i & 63)) & 1u; }
inline void set(Words& w, uint64_t i) { w[i >> 6] |= uint64_t{1} << (i & 63); }
inline void clear(Words& w, uint64_t i) { w[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

inline bool any(const Words& w) {
    for (uint64_t word : w) {
        if (word != 0) return true;
    }
    return false;
}

inline uint64_t count(const Words& w) {
    uint64_t n = 0;
    for (uint64_t word : w) n += static_cast<uint64_t>(__builtin_popcountll(word));
    return n;
}

// Calls f with the index of every set bit, ascending.
template <class F>
void for_each(const Words& w, F&& f) {
    for (uint64_t i = 0; i < w.size(); ++i) {
        for (uint64_t word = w[i]; word != 0; word &= word - 1) {
            f(i * 64 + static_cast<uint64_t>(__builtin_ctzll(word)));
        }
    }
}

// A set with the lowest `n` bits on.
inline Words all_of(uint64_t n) {
    Words w(words_for(n), ~uint64_t{0});
    if (n % 64 != 0) w.back() = (uint64_t{1} << (n % 64)) - 1;
    return w;
}

}  // namespace polycorn::bits

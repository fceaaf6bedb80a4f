#pragma once
// The network input: boolean channels over the cells, stored flat in the
// index order of its layout (outermost index first).

#include <array>
#include <cstdint>
#include <vector>

namespace polycorn {

struct StateTensor {
    bool channels_last = false;  // cell-major [row][col][k] instead of plane-major [k][row][col]
    uint64_t channels = 0;
    uint64_t dim = 0;
    std::vector<uint8_t> data;  // 0 or 1

    StateTensor(bool channels_last, uint64_t channels, uint64_t dim)
        : channels_last(channels_last), channels(channels), dim(dim), data(channels * dim * dim, 0) {}

    // Extents, outermost first.
    std::array<uint64_t, 3> shape() const {
        return channels_last ? std::array<uint64_t, 3>{dim, dim, channels}
                             : std::array<uint64_t, 3>{channels, dim, dim};
    }
    uint64_t index(uint64_t channel, uint64_t row, uint64_t col) const {
        return channels_last ? (row * dim + col) * channels + channel : (channel * dim + row) * dim + col;
    }
    bool get(uint64_t channel, uint64_t row, uint64_t col) const { return data[index(channel, row, col)] != 0; }
    void set(uint64_t channel, uint64_t row, uint64_t col) { data[index(channel, row, col)] = 1; }
};

}  // namespace polycorn

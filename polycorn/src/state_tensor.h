#pragma once
// The network input: boolean channels over the cells, stored flat in the
// index order of its layout (outermost index first).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "types.h"

namespace polycorn {

// The order of a state's indices; the values are the numbers callers choose
// a layout by.
enum class Layout : uint8_t {
    PlanesFirst = 1,  // [k][row][col]: one plane per channel
    CellsFirst = 2,   // [row][col][k]: the channels of a cell side by side
};

// The layout a number chooses, or nothing when it names none.
constexpr std::optional<Layout> layout_numbered(uint64_t number) {
    if (number == static_cast<uint64_t>(Layout::PlanesFirst)) return Layout::PlanesFirst;
    if (number == static_cast<uint64_t>(Layout::CellsFirst)) return Layout::CellsFirst;
    return std::nullopt;
}

struct StateTensor {
    Layout layout = Layout::PlanesFirst;
    uint64_t channels = 0;
    Dim dim = 0;
    std::vector<uint8_t> data;  // 0 or 1

    StateTensor(Layout layout, uint64_t channels, Dim dim)
        : layout(layout), channels(channels), dim(dim), data(channels * dim * dim, 0) {}

    // Extents, outermost first.
    std::array<uint64_t, 3> shape() const {
        return layout == Layout::CellsFirst ? std::array<uint64_t, 3>{dim, dim, channels}
                                            : std::array<uint64_t, 3>{channels, dim, dim};
    }
    uint64_t index(uint64_t channel, uint64_t row, uint64_t col) const {
        return layout == Layout::CellsFirst ? (row * dim + col) * channels + channel
                                            : (channel * dim + row) * dim + col;
    }
    bool get(uint64_t channel, uint64_t row, uint64_t col) const { return data[index(channel, row, col)] != 0; }
    void set(uint64_t channel, uint64_t row, uint64_t col) { data[index(channel, row, col)] = 1; }
};

}  // namespace polycorn

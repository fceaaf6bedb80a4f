#pragma once
// The one exception type of the rules library. Every broken invariant or bad
// index coming from a caller ends in a FatalError carrying a fixed message;
// nothing in the library relies on undefined behaviour to report a mistake.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace polycorn {

class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fatal(const std::string& message);

// Stops with an index-out-of-range error unless index < len.
inline void check_index(uint64_t index, uint64_t len) {
    if (index >= len) {
        fatal("index out of range: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
    }
}

}  // namespace polycorn

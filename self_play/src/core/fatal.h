#pragma once
// The fatal stops of the module's own code: a broken invariant or a step that
// had to succeed ends the whole call (the rules library throws
// polycorn::FatalError for its own). Free of Python, so that the search and
// the engine compile without it.

#include <stdexcept>
#include <string>

namespace self_play {

class FatalStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void stop(const std::string& message);

}  // namespace self_play

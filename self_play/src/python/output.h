#pragma once
// Text for standard output goes through Python's sys.stdout, so that redirection
// in Python, notebooks and test capture see it.

#include <string_view>

namespace self_play {

// One write call on sys.stdout with the whole text (UTF-8). When sys.stdout is
// missing or None, the process's standard output serves instead. An ordinary
// exception from the stream is dropped; any other one propagates.
void write_stdout(std::string_view text);

}  // namespace self_play

#pragma once
// What an engine can be made with: search constants that keep every search
// score a number, and games in flight that can fit in memory. Each check
// names the setting it refuses, so that a bad one is refused when the engine
// is made rather than at its first batch.

#include <cstdint>
#include <optional>
#include <string>

#include "engine.h"

namespace self_play {

// Why the engine's games could not be played with these settings, or nothing.
std::optional<std::string> unplayable_setting(const EngineSettings& settings);

// Why the games in flight cannot fit in memory_bytes, or nothing.
std::optional<std::string> no_room_in_flight(const EngineSettings& settings, uint64_t memory_bytes);

// The machine's physical memory.
uint64_t machine_memory_bytes();

}  // namespace self_play

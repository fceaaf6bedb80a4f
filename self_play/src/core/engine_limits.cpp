#include "engine_limits.h"

#include <unistd.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace self_play {

namespace {

// The float as the engine keeps it, shortest form: "inf", "nan", "1e-40".
std::string float_text(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string refusal(const char* name, const char* what, float value) {
    return std::string("config.") + name + " must be " + what + " (as a 32-bit float), not " + float_text(value);
}

// "7.9 PB"
std::string size_text(long double bytes) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    size_t unit = 0;
    while (bytes >= 1000 && unit + 1 < std::size(units)) {
        bytes /= 1000;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0Lf %s" : "%.1Lf %s", bytes, units[unit]);
    return text;
}

}  // namespace

std::optional<std::string> unplayable_setting(const EngineSettings& settings) {
    const Config& config = settings.config;
    const bool searches = settings.kind == EngineKind::SelfPlay || settings.search;
    const bool noise = settings.kind == EngineKind::SelfPlay;
    if (searches) {
        // No simulation leaves no visit to choose a tile by or to learn from.
        if (config.sims_per_move == 0) return "config.sims_per_move must be at least 1 for a search, not 0";
        // Below the smallest normal float, (c_base + 1) / c_base overflows
        // and the first scores of every node are NaN.
        if (!std::isfinite(config.c_base) || config.c_base < FLT_MIN) {
            return refusal("c_base", "a finite number of at least 1.1754944e-38", config.c_base);
        }
        if (!std::isfinite(config.c_init)) return refusal("c_init", "a finite number", config.c_init);
    }
    if (noise) {
        // An infinite concentration is the even limit, which the noise handles.
        if (!(config.dirichlet_alpha > 0.0f)) return refusal("dirichlet_alpha", "above 0", config.dirichlet_alpha);
        if (!std::isfinite(config.exploration_fraction)) {
            return refusal("exploration_fraction", "a finite number", config.exploration_fraction);
        }
        const PlayoutCap& cap = settings.cap;
        // A share of 0 would leave nothing past the opening to learn from.
        if (!(cap.full_search_share > 0.0f && cap.full_search_share <= 1.0f)) {
            return "full_search_share must be above 0 and at most 1 (as a 32-bit float), not " +
                   float_text(cap.full_search_share);
        }
        // A cheap search that is not cheaper is a full one without noise or policy target.
        if (cap.cheap_sims == 0 || cap.cheap_sims > config.sims_per_move) {
            return "cheap_sims must be from 1 to config.sims_per_move (" + std::to_string(config.sims_per_move) +
                   "), not " + std::to_string(cap.cheap_sims);
        }
    }
    return std::nullopt;
}

std::optional<std::string> no_room_in_flight(const EngineSettings& settings, uint64_t memory_bytes) {
    const uint64_t in_flight = Engine::most_in_flight(settings);
    const long double needed =
        static_cast<long double>(in_flight) * static_cast<long double>(Engine::least_bytes_per_game(settings));
    if (needed <= static_cast<long double>(memory_bytes)) return std::nullopt;
    return "parallel: " + std::to_string(in_flight) + " games in flight need at least " + size_text(needed) +
           " of memory, more than the " + size_text(memory_bytes) + " of this machine";
}

uint64_t machine_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: nothing is refused for it
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace self_play

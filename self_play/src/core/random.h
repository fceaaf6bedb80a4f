#pragma once
// The calling thread's random number generator and the draws made from it.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace self_play {

using Rng = std::mt19937_64;

// One generator per thread, seeded from the operating system on first use and
// kept for the life of the thread.
Rng& thread_rng();

// A generator of one game: seeded from (seed, game) when a seed is given, so
// that a game's draws do not depend on the games beside it, else from the
// operating system.
void seed_game_rng(Rng& rng, std::optional<uint64_t> seed, uint64_t game);

// A uniform float in [0, 1): 24 random bits scaled by 2^-24, so never 1.
float uniform_float(Rng& rng);

// A uniform index below n (n > 0), without bias.
uint64_t uniform_index(Rng& rng, uint64_t n);

// One draw from the symmetric Dirichlet distribution of n components with
// concentration alpha (> 0): n gamma variates of shape alpha and scale 1,
// each multiplied by the reciprocal of their sum.
std::vector<float> dirichlet(Rng& rng, float alpha, uint64_t n);

}  // namespace self_play

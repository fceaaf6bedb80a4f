#include "random.h"

#include <cmath>

namespace self_play {

namespace {

void seed_from_os(Rng& rng) {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    rng.seed(seed);
}

}  // namespace

Rng& thread_rng() {
    thread_local Rng rng = [] {
        Rng fresh;
        seed_from_os(fresh);
        return fresh;
    }();
    return rng;
}

void seed_game_rng(Rng& rng, std::optional<uint64_t> seed, uint64_t game) {
    if (!seed) {
        seed_from_os(rng);
        return;
    }
    std::seed_seq sequence{static_cast<uint32_t>(*seed), static_cast<uint32_t>(*seed >> 32),
                           static_cast<uint32_t>(game), static_cast<uint32_t>(game >> 32)};
    rng.seed(sequence);
}

float uniform_float(Rng& rng) { return static_cast<float>(rng() >> 40) * 0x1p-24f; }

uint64_t uniform_index(Rng& rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

std::vector<float> dirichlet(Rng& rng, float alpha, uint64_t n) {
    std::vector<float> noise(n, 0.0f);
    if (n == 0) return noise;
    if (std::isinf(alpha)) {
        // The limit of ever larger concentrations: every component the same.
        for (float& x : noise) x = static_cast<float>(1.0 / static_cast<double>(n));
        return noise;
    }
    std::gamma_distribution<double> gamma(static_cast<double>(alpha), 1.0);
    std::vector<double> draws(n);
    double sum = 0.0;
    for (double& x : draws) {
        x = gamma(rng);
        sum += x;
    }
    if (!(sum > 0.0)) {
        // With a tiny concentration every variate can underflow to 0. The
        // distribution then puts all its mass on one component, which by
        // symmetry is uniformly random.
        noise[uniform_index(rng, n)] = 1.0f;
        return noise;
    }
    const double scale = 1.0 / sum;
    for (uint64_t i = 0; i < n; ++i) noise[i] = static_cast<float>(draws[i] * scale);
    return noise;
}

}  // namespace self_play

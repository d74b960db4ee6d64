// Standard-normal draws from a PCG-64 generator (a 256-layer ziggurat), and the normal process that
// supplies the shocks of a stochastic price process.
#pragma once

#include <cstdint>
#include <string>

#include "simulator/random/pcg64.hpp"

namespace kelvara::random {

// One standard-normal draw: the 256-layer ziggurat for exp(-x^2/2) with tail start
// R = 3.654152885361009 and base-strip width 3.91075795953709. Takes one output per try of the
// strips, one more for a wedge test and two per try of the tail.
double standard_normal(Pcg64& rng);

struct NormalProcessConfig {
    double mean = 0.0;
    double std = 1.0;
    friend bool operator==(const NormalProcessConfig&, const NormalProcessConfig&) = default;
};

struct NormalProcess {
    Pcg64 rng;
    NormalProcessConfig config;
    bool use_antithetic_variates = false;

    // Mean 0, standard deviation 1, no antithetic variates, generator expanded from `seed`.
    static NormalProcess seeded(std::uint64_t seed) { return NormalProcess{Pcg64::from_seed(seed), {}, false}; }

    // "NormalProcess { rng: Pcg64 { … }, config: NormalProcessConfig { mean: 0.0, std: 1.0 },
    // use_antithetic_variates: false }".
    std::string debug() const;

    // mean + std·n, or mean − std·n with antithetic variates, for the next standard-normal n.
    double sample() {
        const double n = standard_normal(rng);
        const double scaled = config.std * n;
        return config.mean + (use_antithetic_variates ? -scaled : scaled);
    }

    friend bool operator==(const NormalProcess&, const NormalProcess&) = default;
};

}  // namespace kelvara::random

/*
 * Builds the ziggurat's edge and density tables once, on first use, and draws standard normals
 * from them; also formats a NormalProcess as debug text.
 */
#include "simulator/random/normal.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>

#include "record/number_text.hpp"

namespace kelvara::random {

namespace {

constexpr double kTailStart = 3.654152885361009;
constexpr double kBaseWidth = 3.91075795953709;
constexpr std::size_t kLayers = 256;

double density(double x) { return std::exp(-x * x / 2.0); }

struct Tables {
    std::array<double, kLayers + 1> x{};
    std::array<double, kLayers + 1> f{};

    Tables() {
        // Every layer has the base strip's area V = X[0]·f(R); the edge above X[i] is where the
        // density has risen by V / X[i].
        const double area = kBaseWidth * density(kTailStart);
        x[0] = kBaseWidth;
        x[1] = kTailStart;
        for (std::size_t i = 1; i + 1 < kLayers; ++i) x[i + 1] = std::sqrt(-2.0 * std::log(area / x[i] + density(x[i])));
        // The loop fills x[2] to x[255] from x[1] = R; this zero closes the top layer, so f[256]
        // is 1.
        x[kLayers] = 0.0;
        for (std::size_t i = 0; i <= kLayers; ++i) f[i] = density(x[i]);
    }
};

const Tables& tables() {
    // Built on the first call only; C++ makes a local static's initialisation thread-safe.
    static const Tables t;
    return t;
}

// A double in [1, 2) (or [2, 4)) from the top 52 bits of an output.
double with_exponent(std::uint64_t bits, std::uint64_t exponent) { return std::bit_cast<double>((bits >> 12) | exponent); }

// A double in (0, 1]: [1, 2) shifted down by just under one.
double open_closed01(Pcg64& rng) { return with_exponent(rng.next_u64(), 0x3ff0000000000000ULL) - 0.9999999999999999; }

}  // namespace

double standard_normal(Pcg64& rng) {
    const Tables& t = tables();
    for (;;) {
        const std::uint64_t b = rng.next_u64();
        // The low 8 bits pick the layer and the top 52 bits, through with_exponent, give u, so one
        // output serves both.
        const std::size_t i = static_cast<std::size_t>(b & 0xFF);
        const double u = with_exponent(b, 0x4000000000000000ULL) - 3.0;  // [-1, 1)
        const double x = u * t.x[i];
        // Below the next layer's edge the point lies under the curve whatever its height, so no
        // density test is needed.
        if (std::fabs(x) < t.x[i + 1]) return x;
        if (i == 0) {
            double a = 0.0;
            double y = 0.0;
            do {
                // a is never positive, since it is the log of a value in (0, 1]; R − a is then a
                // candidate at or beyond R, kept once −2y ≥ a².
                a = std::log(open_closed01(rng)) / kTailStart;
                y = std::log(open_closed01(rng));
            } while (-2.0 * y < a * a);
            return u < 0.0 ? a - kTailStart : kTailStart - a;
        }
        const double un = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
        // A height inside layer i between f[i+1] and f[i]; a height above the curve rejects the
        // point, and the loop starts over with a new output.
        if (t.f[i + 1] + un * (t.f[i] - t.f[i + 1]) < density(x)) return x;
    }
}

std::string NormalProcess::debug() const {
    return "NormalProcess { rng: " + rng.debug() + ", config: NormalProcessConfig { mean: " +
           record::format_debug_float(config.mean) + ", std: " + record::format_debug_float(config.std) +
           " }, use_antithetic_variates: " + (use_antithetic_variates ? "true" : "false") + " }";
}

}  // namespace kelvara::random

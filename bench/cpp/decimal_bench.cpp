// Doubles converted to decimals without the memory of recent conversions: by the text alone
// (argument 0, the conversion before the direct form existed), by the conversion the system uses
// (argument 1: the direct form, the text when that is not sure), and, for computed values, the
// direct form alone (argument 2: what a value it refuses costs before the text). Values: typical
// request amounts (up to seven digits, two to four of them fractional), whole amounts up to 10^6,
// and computed values (full 17-digit doubles spread over 10^-3 to 10^6).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "decimal/decimal.hpp"
#include "decimal/decimal_internal.hpp"

namespace {

namespace dec = kelvara::decimal;
constexpr std::size_t kCount = 4096;

std::vector<double> make_values(int kind) {
    std::mt19937_64 rng(38);
    std::vector<double> v(kCount);
    for (auto& x : v) {
        switch (kind) {
            case 0: {  // 523.17, 0.1234, 2000.5: up to seven digits, two to four of them fractional
                const auto m = std::uniform_int_distribution<std::uint64_t>(1, 9'999'999)(rng);
                const int k = std::uniform_int_distribution<int>(2, 4)(rng);
                x = static_cast<double>(m) / std::pow(10.0, k);
                break;
            }
            case 1: x = static_cast<double>(std::uniform_int_distribution<std::uint64_t>(1, 1'000'000)(rng)); break;
            default: x = std::pow(10.0, std::uniform_real_distribution<double>(-3.0, 6.0)(rng)); break;
        }
    }
    return v;
}

void convert(benchmark::State& state, int kind) {
    const std::vector<double> values = make_values(kind);
    const auto road = state.range(0);
    std::size_t i = 0;
    for (auto _ : state) {
        const double x = values[i++ % kCount];
        std::optional<dec::Decimal> d = road == 0   ? dec::detail::from_f64_by_text(x)
                                        : road == 1 ? dec::detail::from_f64_uncached(x)
                                                    : dec::detail::from_f64_direct(x);
        benchmark::DoNotOptimize(d);
    }
}

void BM_F64ToDecimalAmounts(benchmark::State& state) { convert(state, 0); }
void BM_F64ToDecimalIntegers(benchmark::State& state) { convert(state, 1); }
void BM_F64ToDecimalComputed(benchmark::State& state) { convert(state, 2); }

BENCHMARK(BM_F64ToDecimalAmounts)->Arg(0)->Arg(1);
BENCHMARK(BM_F64ToDecimalIntegers)->Arg(0)->Arg(1);
BENCHMARK(BM_F64ToDecimalComputed)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

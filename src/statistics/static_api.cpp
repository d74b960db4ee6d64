#include "statistics/static_api.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

namespace kelvara::statistics::static_api {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double sum(Values v) {
    double s = -0.0;
    for (double x : v) s += x;
    return s;
}

double sum_sq_dev(Values v, double m) {
    double s = -0.0;
    for (double x : v) {
        const double d = x - m;
        s += d * d;
    }
    return s;
}

// The count, mean and central sums of squares, cubes and fourth powers of the values that
// `each(put)` hands to `put`, added in that order: the one computation behind skewness(), kurtosis()
// and the distribution summary's moments (its mean is mean()'s: the same sum in the same order).
struct CentralSums {
    std::size_t n = 0;
    double mean = kNaN;
    double m2 = -0.0;
    double m3 = -0.0;
    double m4 = -0.0;
};

template <class Each>
CentralSums central_sums(Each&& each) {
    CentralSums c;
    double total = -0.0;
    each([&](double x) {
        total += x;
        ++c.n;
    });
    if (c.n == 0) return c;
    c.mean = total / static_cast<double>(c.n);
    each([&](double x) {
        const double d = x - c.mean;
        const double d2 = d * d;
        c.m2 += d2;
        c.m3 += d2 * d;
        c.m4 += d2 * d2;
    });
    return c;
}

// Sample skewness, n m3 / ((n - 1)(n - 2) s^3) with s^2 = m2 / (n - 1); NaN below three values or
// without spread.
double skewness_of(const CentralSums& c) {
    if (c.n < 3) return kNaN;
    const double nd = static_cast<double>(c.n);
    const double v = c.m2 / (nd - 1.0);
    if (!(v > 0.0)) return kNaN;
    const double s = std::sqrt(v);
    return c.m3 * nd / (s * s * s * (nd - 1.0) * (nd - 2.0));
}

// Sample excess kurtosis, n (n + 1) m4 / ((n - 1)(n - 2)(n - 3) s^4) - 3 (n - 1)^2 / ((n - 2)(n - 3));
// NaN below four values or without spread.
double kurtosis_of(const CentralSums& c) {
    if (c.n < 4) return kNaN;
    const double nd = static_cast<double>(c.n);
    const double v = c.m2 / (nd - 1.0);
    if (!(v > 0.0)) return kNaN;
    const double s = std::sqrt(v);
    const double s2 = s * s;
    const double s4 = s2 * s2;
    return c.m4 * nd * (nd + 1.0) / (s4 * (nd - 1.0) * (nd - 2.0) * (nd - 3.0)) -
           3.0 * (nd - 1.0) * (nd - 1.0) / ((nd - 2.0) * (nd - 3.0));
}

// The sums of two sequences of the same length, each in its own order as sum() adds; the two
// chains of dependent additions run side by side.
std::pair<double, double> sums_of_two(Values a, Values b) {
    double sa = -0.0;
    double sb = -0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        sa += a[i];
        sb += b[i];
    }
    return {sa, sb};
}

// sum_sq_dev of two sequences of the same length, side by side.
std::pair<double, double> sum_sq_devs_of_two(Values a, double ma, Values b, double mb) {
    double sa = -0.0;
    double sb = -0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double da = a[i] - ma;
        const double db = b[i] - mb;
        sa += da * da;
        sb += db * db;
    }
    return {sa, sb};
}

double sample_variance(Values v) {
    if (v.size() < 2) return kNaN;
    return sum_sq_dev(v, mean(v)) / static_cast<double>(v.size() - 1);
}

double compounded_growth(Values r) {
    double g = 1.0;
    for (double x : r) g *= 1.0 + x;
    return g;
}

// Largest (peak - x) / peak with the running peak starting at 0; NaN prices never become the peak,
// NaN drawdowns are passed over; 0 when no drawdown is taken into account.
double max_drawdown_fraction(Values prices) {
    double peak = 0.0;
    double worst = 0.0;
    for (double x : prices) {
        if (x > peak) peak = x;
        if (peak > 0.0) {
            const double dd = (peak - x) / peak;
            if (dd > worst) worst = dd;
        }
    }
    return worst;
}

// Ulcer index in percent, the peak starting at minus infinity.
double ulcer(Values prices) {
    double peak = -kInf;
    double s = -0.0;
    for (double x : prices) {
        if (x > peak) peak = x;
        const double pct = peak > 0.0 ? (x - peak) / peak * 100.0 : 0.0;
        s += pct * pct;
    }
    return std::sqrt(s / static_cast<double>(prices.size()));
}

// Saturating conversion of floor(n * (1 - confidence)) to an index.
std::size_t tail_index(std::size_t n, double confidence) {
    const double k = std::floor(static_cast<double>(n) * (1.0 - confidence));
    if (!(k > 0.0)) return 0;  // negative or NaN
    if (k >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(k);
}

// Keys that order like the IEEE 754 total order of the doubles they come from.
std::uint64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    // Negative: every bit flipped; otherwise the sign bit set.
    const auto negative = static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> 63);
    return bits ^ (negative | (std::uint64_t{1} << 63));
}
double from_total_order_key(std::uint64_t key) {
    // Sign bit set (a non-negative double): that bit cleared; otherwise every bit flipped.
    const std::uint64_t negative = (key >> 63) - 1;
    return std::bit_cast<double>(key ^ (negative | (std::uint64_t{1} << 63)));
}

std::vector<std::uint64_t> total_order_keys(Values values) {
    std::vector<std::uint64_t> keys(values.size());
    std::transform(values.begin(), values.end(), keys.begin(), total_order_key);
    return keys;
}

// Scratch space for n keys, left uninitialised: only what is written is ever touched.
std::unique_ptr<std::uint64_t[]> key_buffer(std::size_t n) {
    return std::unique_ptr<std::uint64_t[]>(new std::uint64_t[std::max<std::size_t>(n, 1)]);
}

// Scratch space for n keys that will all be written: a large one is mapped on its own with
// transparent huge pages asked for, since filling a fresh 8 MB array page by page costs about as
// much as sorting it.
class FilledKeys {
public:
    explicit FilledKeys(std::size_t n) {
#ifdef __linux__
        constexpr std::size_t kHugePage = std::size_t{2} << 20;
        const std::size_t bytes = n * sizeof(std::uint64_t);
        if (bytes >= 2 * kHugePage) {
            const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            mapped_ = rounded + kHugePage;
            void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (base == MAP_FAILED) throw std::bad_alloc();
            base_ = base;
            const auto aligned = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) / kHugePage * kHugePage;
            keys_ = reinterpret_cast<std::uint64_t*>(aligned);
            ::madvise(keys_, rounded, MADV_HUGEPAGE);  // advice only: small pages if refused
            return;
        }
#endif
        owned_ = key_buffer(n);
        keys_ = owned_.get();
    }
    FilledKeys(const FilledKeys&) = delete;
    FilledKeys& operator=(const FilledKeys&) = delete;
    ~FilledKeys() {
#ifdef __linux__
        if (base_) ::munmap(base_, mapped_);
#endif
    }
    std::uint64_t* get() const { return keys_; }
    std::uint64_t& operator[](std::size_t i) const { return keys_[i]; }

private:
    std::unique_ptr<std::uint64_t[]> owned_;
    void* base_ = nullptr;
    std::size_t mapped_ = 0;
    std::uint64_t* keys_ = nullptr;
};

void insertion_sort(std::uint64_t* a, std::size_t n) {
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t key = a[i];
        std::size_t j = i;
        while (j > 0 && a[j - 1] > key) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = key;
    }
}

// Copies the n keys of `src` into `dst` in ascending order, each placed by insertion: cheap when
// every key is within a few places of where it belongs.
void insertion_copy(const std::uint64_t* src, std::uint64_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t key = src[i];
        std::size_t j = i;
        while (j > 0 && dst[j - 1] > key) {
            dst[j] = dst[j - 1];
            --j;
        }
        dst[j] = key;
    }
}

// Buckets of at most this many keys are left to one insertion pass over the range they lie in.
constexpr std::size_t kShortRun = 64;
constexpr int kTopBits = 16;

// The bucket counts of one digit, as exclusive prefix sums: start[b] is where bucket b begins,
// start[buckets] == n.
struct Digit {
    int low;  // the digit's lowest bit
    std::uint64_t mask;
    std::vector<std::uint32_t> start;
    std::uint32_t largest = 0;
};

// Sorts the n keys of `x` in place; `y` (n entries) is scratch. Most-significant-digit radix sort:
// the digit is taken right below the highest bit in which the range's smallest and largest keys
// differ, about log2(n) bits wide (at most 16), so that a bucket holds a few keys on average; the
// keys are scattered into `y` by the digit, buckets of more than kShortRun keys are sorted there in
// turn, and one insertion pass copies the range back in order. `counted`, when given, holds the
// counts of the keys' top kTopBits bits, which are then the digit.
void radix_sort(std::uint64_t* x, std::uint64_t* y, std::size_t n, Digit* counted = nullptr) {
    Digit digit;
    if (counted) {
        digit = std::move(*counted);
    } else {
        if (n <= kShortRun) {
            insertion_sort(x, n);
            return;
        }
        std::uint64_t low = x[0];
        std::uint64_t high = x[0];
        for (std::size_t i = 1; i < n; ++i) {
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
        const int shift = static_cast<int>(std::bit_width(low ^ high));
        if (shift == 0) return;  // all equal
        const int bits = std::min({shift, kTopBits, static_cast<int>(std::bit_width(n))});
        digit.low = shift - bits;
        digit.mask = (std::uint64_t{1} << bits) - 1;
        digit.start.assign((std::size_t{1} << bits) + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            digit.largest = std::max(digit.largest, ++digit.start[((x[i] >> digit.low) & digit.mask) + 1]);
        }
    }
    std::vector<std::uint32_t>& start = digit.start;
    const std::size_t buckets = start.size() - 1;
    for (std::size_t b = 1; b <= buckets; ++b) start[b] += start[b - 1];
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t key = x[i];
            y[next[(key >> digit.low) & digit.mask]++] = key;
        }
    }
    if (digit.largest > kShortRun) {
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t lo = start[b];
            const std::size_t count = start[b + 1] - lo;
            if (count > kShortRun) radix_sort(y + lo, x + lo, count);
        }
    }
    insertion_copy(y, x, n);
}

// Sorts the n keys of `keys` in place, `scratch` (n entries) being overwritten. `top`, when given,
// holds the counts of the keys' top kTopBits bits (built while the keys were made); it saves a pass
// when it spreads the keys well, as it does when they span more than a few binary orders of
// magnitude.
void sort_keys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t n, Digit* top = nullptr) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        std::sort(keys, keys + n);
        return;
    }
    if (std::is_sorted(keys, keys + n)) return;  // stops at the first descent: cheap when it fails
    radix_sort(keys, scratch, n, top && n > kShortRun && top->largest <= n / 8 ? top : nullptr);
}

// Counts of the keys' top kTopBits bits, to be filled while the keys are made.
Digit top_digit() {
    Digit d;
    d.low = 64 - kTopBits;
    d.mask = (std::uint64_t{1} << kTopBits) - 1;
    d.start.assign((std::size_t{1} << kTopBits) + 1, 0);
    return d;
}

// The k-th smallest key (from 0) through a histogram of the keys' top 16 bits: the bucket holding
// rank k is found, and only that bucket is selected in.
double kth_smallest_by_histogram(Values v, std::size_t k) {
    constexpr int kBits = 16;
    std::vector<std::uint32_t> histogram(std::size_t{1} << kBits);
    for (double x : v) ++histogram[total_order_key(x) >> (64 - kBits)];
    std::size_t below = 0;
    std::size_t bucket = 0;
    while (below + histogram[bucket] <= k) below += histogram[bucket++];
    std::vector<std::uint64_t> keys;
    keys.reserve(histogram[bucket]);
    for (double x : v) {
        const std::uint64_t key = total_order_key(x);
        if ((key >> (64 - kBits)) == bucket) keys.push_back(key);
    }
    const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(k - below);
    std::nth_element(keys.begin(), nth, keys.end());
    return from_total_order_key(*nth);
}

// The k-th smallest element (from 0) by the total order, k < size. Large inputs: the keys at ranks
// near k in an evenly spaced sample bound a window of keys that holds rank k with near certainty;
// one pass counts the keys below the window and gathers those inside, and only those are selected
// in. When the window misses rank k (a sample unlike the whole), the histogram search answers.
double kth_smallest(Values v, std::size_t k) {
    constexpr std::size_t kSample = 4096;
    const std::size_t n = v.size();
    if (n < 16 * kSample || n > std::numeric_limits<std::uint32_t>::max()) {
        auto keys = total_order_keys(v);
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(k), keys.end());
        return from_total_order_key(keys[k]);
    }
    std::array<std::uint64_t, kSample> sample;
    const std::size_t stride = n / kSample;
    for (std::size_t i = 0; i < kSample; ++i) sample[i] = total_order_key(v[i * stride + stride / 2]);
    // A sample rank's standard deviation is sqrt(s p (1 - p)); the window spans four of them each side.
    const double p = (static_cast<double>(k) + 0.5) / static_cast<double>(n);
    const double centre = p * static_cast<double>(kSample);
    const double margin = 4.0 * std::sqrt(static_cast<double>(kSample) * p * (1.0 - p)) + 4.0;
    const double first = std::floor(centre - margin);
    const double last = std::ceil(centre + margin);
    std::uint64_t lo = 0;
    auto rest = sample.begin();
    if (first > 0.0) {
        rest = sample.begin() + static_cast<std::ptrdiff_t>(first);
        std::nth_element(sample.begin(), rest, sample.end());
        lo = *rest;
    }
    std::uint64_t hi = std::numeric_limits<std::uint64_t>::max();
    if (last < static_cast<double>(kSample - 1)) {
        const auto at = sample.begin() + static_cast<std::ptrdiff_t>(last);
        std::nth_element(rest, at, sample.end());
        hi = *at;
    }
    const std::uint64_t width = hi - lo;
    auto window = key_buffer(n);
    std::size_t below = 0;
    std::size_t inside = 0;
    for (double x : v) {
        const std::uint64_t key = total_order_key(x);
        below += key < lo ? 1 : 0;
        window[inside] = key;
        inside += key - lo <= width ? 1 : 0;
    }
    if (below > k || k - below >= inside) return kth_smallest_by_histogram(v, k);
    std::uint64_t* nth = window.get() + (k - below);
    std::nth_element(window.get(), nth, window.get() + inside);
    return from_total_order_key(*nth);
}

// Covariance over the first m elements, each side centred on the mean of its own first m.
double common_covariance(Values a, Values b, std::size_t m) {
    if (m < 2) return kNaN;
    const double ma = mean(a.first(m));
    const double mb = mean(b.first(m));
    double s = -0.0;
    for (std::size_t i = 0; i < m; ++i) s += (a[i] - ma) * (b[i] - mb);
    return s / static_cast<double>(m - 1);
}

double capture(Values r, Values b, bool up) {
    const std::size_t m = std::min(r.size(), b.size());
    std::size_t k = 0;
    double sr = -0.0;
    double sb = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        if (up ? b[i] > 0.0 : b[i] < 0.0) {
            ++k;
            sr += r[i];
            sb += b[i];
        }
    }
    if (k == 0 || sb == 0.0) return 0.0;
    const double kd = static_cast<double>(k);
    return (sr / kd) / (sb / kd);
}

}  // namespace

std::vector<double> sorted_total_order(Values values) {
    const std::size_t n = values.size();
    FilledKeys keys(n);
    FilledKeys scratch(n);
    std::transform(values.begin(), values.end(), keys.get(), total_order_key);
    sort_keys(keys.get(), scratch.get(), n);
    std::vector<double> out(n);
    std::transform(keys.get(), keys.get() + n, out.begin(), from_total_order_key);
    return out;
}

// --- returns and moments ---

std::size_t returns(Values p, std::span<double> out) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        out[count] = (p[i + 1] - p[i]) / p[i];
        count += p[i] != 0.0 ? 1 : 0;
    }
    return count;
}

std::vector<double> returns(Values p) {
    std::vector<double> out(p.size() < 2 ? 0 : p.size() - 1);
    out.resize(returns(p, out));
    return out;
}

double mean(Values v) {
    if (v.empty()) return kNaN;
    return sum(v) / static_cast<double>(v.size());
}

double volatility(Values r) { return std::sqrt(sample_variance(r)); }

double sample_std(Values v) { return volatility(v); }

double skewness(Values r) {
    if (r.size() < 3) return kNaN;
    return skewness_of(central_sums([&](auto&& put) {
        for (double x : r) put(x);
    }));
}

double kurtosis(Values r) {
    if (r.size() < 4) return kNaN;
    return kurtosis_of(central_sums([&](auto&& put) {
        for (double x : r) put(x);
    }));
}

// --- risk-adjusted ratios ---

double sharpe_ratio(Values r, double rfr) {
    if (r.size() < 2) return kNaN;
    const double m = mean(r);
    const double v = sum_sq_dev(r, m) / static_cast<double>(r.size() - 1);
    if (!(v > 0.0)) return kNaN;
    return (m - rfr) / std::sqrt(v);
}

double sortino_ratio(Values r, double rfr) {
    if (r.empty()) return kNaN;
    double s = -0.0;
    for (double x : r) {
        const double d = x - rfr;
        const double low = d < 0.0 || std::isnan(d) ? d : 0.0;
        s += low * low;
    }
    const double dd = std::sqrt(s / static_cast<double>(r.size()));
    if (dd < 1e-12) return kNaN;
    return (mean(r) - rfr) / dd;
}

double annualized_return(Values r, double periods_per_year) {
    if (r.empty()) return kNaN;
    return std::pow(compounded_growth(r), periods_per_year / static_cast<double>(r.size())) - 1.0;
}

double calmar_ratio(Values r, double periods_per_year) {
    const double a = annualized_return(r, periods_per_year);
    if (r.empty()) return kNaN;
    // Drawdown of the equity curve 100, 100 (1 + r0), ... walked without storing it.
    double e = 100.0;
    double peak = 0.0;
    double worst = 0.0;
    auto visit = [&](double x) {
        if (x > peak) peak = x;
        if (peak > 0.0) {
            const double dd = (peak - x) / peak;
            if (dd > worst) worst = dd;
        }
    };
    visit(e);
    for (double x : r) {
        e *= 1.0 + x;
        visit(e);
    }
    if (worst == 0.0) return kNaN;
    return a / worst;
}

double omega_ratio(Values r, double threshold) {
    if (r.empty()) return 0.0;
    double gains = -0.0;
    double losses = -0.0;
    for (double x : r) {
        const double up = x - threshold;
        const double down = threshold - x;
        gains += up > 0.0 ? up : 0.0;
        losses += down > 0.0 ? down : 0.0;
    }
    if (std::fabs(losses) < 1e-12) return 0.0;
    return gains / losses;
}

double pain_ratio(Values prices, double rfr) {
    if (prices.size() < 2) return 0.0;
    const double mr = mean(returns(prices));
    const double u = ulcer(prices);
    if (std::fabs(u) < 1e-12) return 0.0;
    return (mr - rfr) / (u / 100.0);
}

double ulcer_index(Values prices) {
    if (prices.empty()) return 0.0;
    return ulcer(prices);
}

double max_drawdown(Values prices) { return max_drawdown_fraction(prices); }

double last_drawdown(Values prices) {
    if (prices.empty()) return 0.0;
    double m = -kInf;
    for (double x : prices) {
        if (x > m) m = x;
    }
    if (!(m > 0.0)) return 0.0;
    return (m - prices.back()) / m;
}

double recovery_factor(Values prices) {
    if (prices.size() < 2) return 0.0;
    const double d = max_drawdown_fraction(prices);
    if (std::fabs(d) < 1e-12) return 0.0;
    return (prices.back() / prices.front() - 1.0) / d;
}

double profit_factor(Values r) {
    if (r.empty()) return 0.0;
    double gains = -0.0;
    double losses = -0.0;
    for (double x : r) {
        if (x > 0.0) gains += x;
        if (x < 0.0) losses += -x;
    }
    if (losses < 1e-12) return 0.0;
    return gains / losses;
}

double win_rate(Values r) {
    if (r.empty()) return 0.0;
    std::size_t wins = 0;
    for (double x : r) wins += x > 0.0 ? 1 : 0;
    return static_cast<double>(wins) / static_cast<double>(r.size());
}

// --- tail risk ---

double value_at_risk(Values r, double confidence) {
    if (r.empty()) return kNaN;
    const std::size_t k = std::min(tail_index(r.size(), confidence), r.size() - 1);
    // The k-th element of the ascending order, selected without sorting the rest.
    return -kth_smallest(r, k);
}

double cvar(Values r, double confidence) {
    if (r.empty()) return kNaN;
    const std::size_t k = std::clamp<std::size_t>(tail_index(r.size(), confidence), 1, r.size());
    auto keys = total_order_keys(r);
    const auto tail_end = keys.begin() + static_cast<std::ptrdiff_t>(k);
    if (k < keys.size()) std::nth_element(keys.begin(), tail_end, keys.end());
    std::sort(keys.begin(), tail_end);
    double s = -0.0;
    for (auto it = keys.begin(); it != tail_end; ++it) s += from_total_order_key(*it);
    return -(s / static_cast<double>(k));
}

// --- relative to a benchmark ---

double excess_return(Values r, Values b) { return mean(r) - mean(b); }

double tracking_error(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    if (m < 2) return kNaN;
    std::vector<double> d(m);
    for (std::size_t i = 0; i < m; ++i) d[i] = r[i] - b[i];
    return std::sqrt(sample_variance(d));
}

double information_ratio(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    const double te = tracking_error(r, b);
    if (te == 0.0 || std::isnan(te)) return kNaN;
    return (mean(r.first(m)) - mean(b.first(m))) / te;
}

double beta(Values r, Values b) {
    const std::size_t m = std::min(r.size(), b.size());
    const double c = common_covariance(r, b, m);
    const double v = sample_variance(b.first(m));
    if (v == 0.0 || std::isnan(v)) return kNaN;
    return c / v;
}

double treynor_ratio(Values r, Values b, double rfr) {
    const std::size_t m = std::min(r.size(), b.size());
    const double bt = beta(r, b);
    if (std::fabs(bt) < 1e-12) return 0.0;
    return (mean(r.first(m)) - rfr) / bt;
}

double correlation(Values a, Values b) {
    const std::size_t m = std::min(a.size(), b.size());
    const double c = common_covariance(a, b, m);
    const double va = sample_variance(a.first(m));
    const double vb = sample_variance(b.first(m));
    if (!(va > 0.0) || !(vb > 0.0)) return kNaN;
    return c / (std::sqrt(va) * std::sqrt(vb));
}

double upside_capture(Values r, Values b) { return capture(r, b, true); }
double downside_capture(Values r, Values b) { return capture(r, b, false); }

// --- Monte Carlo samples ---

double prob_above(Values v, double threshold) {
    if (v.empty()) return kNaN;
    std::size_t c = 0;
    for (double x : v) c += x > threshold ? 1 : 0;
    return static_cast<double>(c) / static_cast<double>(v.size());
}

double prob_below(Values v, double threshold) {
    if (v.empty()) return kNaN;
    std::size_t c = 0;
    for (double x : v) c += x < threshold ? 1 : 0;
    return static_cast<double>(c) / static_cast<double>(v.size());
}

void moment_match(Values v, double target_mean, double target_std, std::span<double> out) {
    if (v.size() <= 1) {
        std::copy(v.begin(), v.end(), out.begin());
        return;
    }
    const double m = mean(v);
    const double s = std::sqrt(sum_sq_dev(v, m) / static_cast<double>(v.size() - 1));
    if (s < 1e-15) {
        std::fill_n(out.begin(), v.size(), target_mean);
        return;
    }
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = (v[i] - m) / s * target_std + target_mean;
}

std::vector<double> moment_match(Values v, double target_mean, double target_std) {
    std::vector<double> out(v.size());
    moment_match(v, target_mean, target_std, out);
    return out;
}

void running_mean(Values v, std::span<double> out) {
    double s = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        s += v[i];
        out[i] = s / static_cast<double>(i + 1);
    }
}

std::vector<double> running_mean(Values v) {
    std::vector<double> out(v.size());
    running_mean(v, out);
    return out;
}

void running_stderr(Values v, std::span<double> out) {
    for (std::size_t k = 1; k <= v.size(); ++k) {
        out[k - 1] = std::sqrt(sample_variance(v.first(k))) / std::sqrt(static_cast<double>(k));
    }
}

std::vector<double> running_stderr(Values v) {
    std::vector<double> out(v.size());
    running_stderr(v, out);
    return out;
}

double standard_error(Values v) {
    if (v.size() < 2) return kNaN;
    return std::sqrt(sample_variance(v)) / std::sqrt(static_cast<double>(v.size()));
}

std::pair<double, double> confidence_interval_95(Values v) {
    if (v.size() < 2) return {kNaN, kNaN};
    const double m = mean(v);
    const double h = std::sqrt(sum_sq_dev(v, m) / static_cast<double>(v.size() - 1)) /
                     std::sqrt(static_cast<double>(v.size())) * 1.96;
    return {m - h, m + h};
}

double effective_sample_size(Values v) {
    const std::size_t n = v.size();
    const double nd = static_cast<double>(n);
    if (n < 4) return nd;
    const double m = mean(v);
    const double s = sum_sq_dev(v, m);
    if (s / nd < 1e-15) return nd;
    double lag = -0.0;
    for (std::size_t i = 1; i < n; ++i) lag += (v[i] - m) * (v[i - 1] - m);
    const double rho = (lag / (nd - 1.0)) / (s / nd);
    const double ess = nd / std::max(1.0 + 2.0 * rho, 0.1);
    return std::min(std::max(ess, 1.0), 2.0 * nd);
}

double antithetic_estimator(Values normal, Values antithetic, std::span<double> averaged) {
    const std::size_t m = std::min(normal.size(), antithetic.size());
    for (std::size_t i = 0; i < m; ++i) averaged[i] = (normal[i] + antithetic[i]) * 0.5;
    if (m < 2) return 0.0;
    // Variances as the squares of the sample standard deviations (both sample variances at once).
    const Values n = normal.first(m);
    const Values a = averaged.first(m);
    const double md = static_cast<double>(m);
    const auto [total_n, total_a] = sums_of_two(n, a);
    const auto [squares_n, squares_a] = sum_sq_devs_of_two(n, total_n / md, a, total_a / md);
    const double sn = std::sqrt(squares_n / static_cast<double>(m - 1));
    const double sa = std::sqrt(squares_a / static_cast<double>(m - 1));
    const double vn = sn * sn;
    const double va = sa * sa;
    if (vn > 1e-15) {
        const double pct = (1.0 - va / vn) * 100.0;
        return pct > 0.0 ? pct : 0.0;
    }
    return 0.0;
}

AntitheticEstimate antithetic_estimator(Values normal, Values antithetic) {
    AntitheticEstimate out;
    out.averaged_values.resize(std::min(normal.size(), antithetic.size()));
    out.variance_reduction_pct = antithetic_estimator(normal, antithetic, out.averaged_values);
    return out;
}

ControlVariateFit control_variate_adjust(Values target, Values control, double expected_control,
                                         std::span<double> adjusted) {
    const std::size_t m = std::min(target.size(), control.size());
    ControlVariateFit out;
    const auto unadjusted = [&] {
        std::copy(target.begin(), target.end(), adjusted.begin());
        out.count = target.size();
        return out;
    };
    if (m <= 2) return unadjusted();
    const Values t = target.first(m);
    const Values c = control.first(m);
    const auto [total_t, total_c] = sums_of_two(t, c);
    const double mt = total_t / static_cast<double>(m);
    const double mc = total_c / static_cast<double>(m);
    const double md = static_cast<double>(m - 1);
    double sc = -0.0;
    double st = -0.0;
    double sct = -0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const double dc = c[i] - mc;
        const double dt = t[i] - mt;
        sc += dc * dc;
        st += dt * dt;
        sct += dc * dt;
    }
    const double vc = sc / md;
    const double vt = st / md;
    const double cov = sct / md;
    if (vc < 1e-15) return unadjusted();
    out.beta = cov / vc;
    out.r_squared = vt > 1e-15 ? std::min(vc * out.beta * out.beta / vt, 1.0) : 0.0;
    out.count = m;
    for (std::size_t i = 0; i < m; ++i) adjusted[i] = t[i] - (c[i] - expected_control) * out.beta;
    return out;
}

ControlVariateAdjustment control_variate_adjust(Values target, Values control, double expected_control) {
    ControlVariateAdjustment out;
    out.adjusted_values.resize(target.size());
    const ControlVariateFit fit = control_variate_adjust(target, control, expected_control, out.adjusted_values);
    out.adjusted_values.resize(fit.count);
    out.beta = fit.beta;
    out.r_squared = fit.r_squared;
    return out;
}

double normal_quantile(double p) {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (std::fabs(p - 0.5) < 1e-15) return 0.0;
    constexpr double c0 = 2.515517, c1 = 0.802853, c2 = 0.010328;
    constexpr double d1 = 1.432788, d2 = 0.189269, d3 = 0.001308;
    const double q = std::min(p, 1.0 - p);
    const double t = std::sqrt(-2.0 * std::log(q));
    const double z = t - (c0 + c1 * t + c2 * t * t) / (1.0 + d1 * t + d2 * t * t + d3 * t * t * t);
    return p < 0.5 ? -z : z;
}

double cornish_fisher_z(double z, double s, double k) {
    const double z2 = z * z;
    const double z3 = z2 * z;
    return z + (z2 - 1.0) * s / 6.0 + (z3 - 3.0 * z) * k / 24.0 - (2.0 * z3 - 5.0 * z) * s * s / 36.0;
}

double cornish_fisher_var(double confidence, double mean, double std, double skewness, double kurtosis) {
    const double z = normal_quantile(1.0 - confidence);
    const double zc = cornish_fisher_z(z, skewness, kurtosis);
    return -(mean + std * zc);
}

double quantile(Values sorted, double p) {
    const std::size_t n = sorted.size();
    if (n == 0 || !(p >= 0.0 && p <= 1.0)) return kNaN;
    if (n == 1) return sorted[0];
    if (p == 1.0) return sorted[n - 1];
    const double pos = p * static_cast<double>(n - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - std::trunc(pos);
    return (1.0 - frac) * sorted[lo] + frac * sorted[lo + 1];
}

namespace {

// The element at index `rank` of the ascending merge of two ascending sequences a (length na) and
// b (length nb), rank < na + nb, found by bisection on how many of the rank + 1 smallest come from a.
template <class A, class B>
double merged_rank(const A& a, std::size_t na, const B& b, std::size_t nb, std::size_t rank) {
    const std::size_t want = rank + 1;
    std::size_t lo = want > nb ? want - nb : 0;
    std::size_t hi = std::min(want, na);
    while (lo < hi) {
        const std::size_t from_a = lo + (hi - lo) / 2;  // from_a < hi <= na, want - from_a >= 1
        if (a(from_a) < b(want - from_a - 1)) {
            lo = from_a + 1;  // a's next element belongs among the smallest
        } else {
            hi = from_a;
        }
    }
    // lo elements of a and want - lo of b: the largest of those is the one at `rank`.
    if (lo == 0) return b(want - 1);
    if (lo == want) return a(want - 1);
    return std::max(a(lo - 1), b(want - lo - 1));
}

}  // namespace

DistributionSummary percentile_summary(Values values) {
    DistributionSummary s;
    const std::size_t n = values.size();
    FilledKeys keys(n);
    Digit top = top_digit();
    std::size_t m = 0;
    for (double v : values) {
        const std::uint64_t key = total_order_key(v);
        keys[m] = key;
        const bool finite = std::isfinite(v);
        m += finite ? 1 : 0;
        if (finite) top.largest = std::max(top.largest, ++top.start[(key >> top.low) + 1]);
    }
    if (m == 0) return s;
    {
        FilledKeys scratch(m);
        sort_keys(keys.get(), scratch.get(), m, &top);
    }
    const std::uint64_t* sk = keys.get();
    // The finite values in ascending order, read in place of a copy.
    struct Ascending {
        const std::uint64_t* keys;
        std::size_t n;
        std::size_t size() const { return n; }
        double operator[](std::size_t i) const { return from_total_order_key(keys[i]); }
    };
    const Ascending x{sk, m};
    s.count = m;
    if (m == 1) {
        const double v = x[0];
        s.min = s.p01 = s.p05 = s.p10 = s.p25 = s.p50 = s.p75 = s.p90 = s.p95 = s.p99 = s.max = s.mean = v;
        s.iqr = 0.0;
        s.mad = 0.0;
        return s;
    }
    // Linear interpolation between neighbours, as quantile() does over a sorted sequence.
    const auto q = [&](double p) {
        if (p == 1.0) return x[m - 1];
        const double pos = p * static_cast<double>(m - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const double frac = pos - std::trunc(pos);
        return (1.0 - frac) * x[lo] + frac * x[lo + 1];
    };
    s.min = x[0];
    s.max = x[m - 1];
    s.p01 = q(0.01);
    s.p05 = q(0.05);
    s.p10 = q(0.1);
    s.p25 = q(0.25);
    s.p50 = q(0.5);
    s.p75 = q(0.75);
    s.p90 = q(0.9);
    s.p95 = q(0.95);
    s.p99 = q(0.99);
    s.iqr = s.p75 - s.p25;
    // Median absolute deviation: the deviations |x - p50| fall along the values up to p50 and rise
    // along those above it (rounding is monotonic), so their order statistics come from merging the
    // two runs, found by bisection instead of sorting the deviations.
    std::size_t split = 0;
    {
        std::size_t lo = 0;
        std::size_t hi = m;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (x[mid] <= s.p50) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        split = lo;
    }
    const double median = s.p50;
    const auto falling = [&](std::size_t i) { return std::fabs(x[split - 1 - i] - median); };
    const auto rising = [&](std::size_t i) { return std::fabs(x[split + i] - median); };
    const auto deviation_rank = [&](std::size_t rank) {
        return merged_rank(falling, split, rising, m - split, rank);
    };
    {
        const double pos = 0.5 * static_cast<double>(m - 1);
        const auto lo = static_cast<std::size_t>(std::floor(pos));
        const double frac = pos - std::trunc(pos);
        s.mad = (1.0 - frac) * deviation_rank(lo) + frac * deviation_rank(lo + 1);
    }
    // The mean and the moments are those of mean(), skewness() and kurtosis() over the finite
    // values in the input's order, not in the sorted order the quantiles read.
    const CentralSums c = central_sums([&](auto&& put) {
        for (double v : values) {
            if (std::isfinite(v)) put(v);
        }
    });
    s.mean = c.mean;
    s.std = std::sqrt(c.m2 / (static_cast<double>(m) - 1.0));
    s.skewness = skewness_of(c);
    s.kurtosis = kurtosis_of(c);
    if (std::fabs(s.mean) > 1e-15) s.cv = s.std / std::fabs(s.mean);
    return s;
}

}  // namespace kelvara::statistics::static_api

// Written and read forms of the generator and the normal process (snapshot records), and the
// number readers the price processes' records share.
#pragma once

#include "record/value.hpp"
#include "simulator/random/normal.hpp"
#include "simulator/random/pcg64.hpp"

namespace kelvara::record {
template <class T>
struct Tag;
}

namespace kelvara::random {

// {"state": u128, "increment": u128}, both in full decimal.
record::Value to_value(const Pcg64& rng);
Pcg64 from_value(const record::Value& node, record::Tag<Pcg64>);

// {"mean", "std"}.
record::Value to_value(const NormalProcessConfig& config);
NormalProcessConfig from_value(const record::Value& node, record::Tag<NormalProcessConfig>);

// {"rng", "config", "use_antithetic_variates"}.
record::Value to_value(const NormalProcess& process);
NormalProcess from_value(const record::Value& node, record::Tag<NormalProcess>);

// A float written as a number; NaN as null, an infinity as the text "inf" or "-inf" (JSON has no
// number for them), so that a state read back goes on with the same values.
record::Value float_value(double x);
// Any number, integers included; null reads as NaN and the texts "inf" and "-inf" as infinities, so
// that every written value reads back; every other kind fails with "invalid type: {}, expected f64".
double read_float(const record::Value& node);
// An unsigned 128-bit integer; a negative integer fails with "number out of range".
U128 read_u128_number(const record::Value& node);

}  // namespace kelvara::random

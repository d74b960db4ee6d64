// Persisted and diagnostic forms of `Pair`: a two-element sequence, token0's value first.
#pragma once

#include <string>

#include "protocols/uniswap_v3/records/pool_types.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"

namespace kelvara::univ3 {

// A two-element sequence, token0's value first.
template <class T, class Write>
record::Value pair_form(const Pair<T>& pair, Write write) {
    record::Value out = record::Value::sequence();
    out.push(write(pair.token0));
    out.push(write(pair.token1));
    return out;
}

// A sequence of exactly two values: "invalid length {n}, expected tuple struct Pair with 2
// elements" when short, "invalid type: {}, expected tuple struct Pair" when not a sequence.
template <class T, class Read>
Pair<T> read_pair_form(const record::Value& node, Read read) {
    record::read_seq(node, "tuple struct Pair");
    record::SeqReader seq(node, "tuple struct Pair with 2 elements", 2);
    Pair<T> out;
    out.token0 = read(seq.next());
    out.token1 = read(seq.next());
    seq.finish();
    return out;
}

// "Pair(a, b)".
template <class T, class Text>
std::string pair_text(const Pair<T>& pair, Text text) {
    return "Pair(" + text(pair.token0) + ", " + text(pair.token1) + ")";
}

}  // namespace kelvara::univ3

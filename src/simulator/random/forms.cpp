/*
 * Converts the PCG-64 generator, the normal config and the normal process to and from record
 * values, with one to_value/from_value pair per type. Each reader walks its map with a
 * RecordReader in which every field is required, fills a local value and returns it. Floats go out
 * through float_value and come back through read_float, so an infinity written as text reads back
 * as an infinity. The two 128-bit generator words come back through read_u128_number.
 */
#include "simulator/random/forms.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "record/decode.hpp"

namespace kelvara::random {

using record::ReadError;
using record::RecordReader;
using record::Value;

namespace {

// True only for a '-' followed by one or more digits and nothing else: "-12" passes, while "-" and
// "-1.5" do not.
bool negative_integer_text(std::string_view raw) {
    if (raw.size() < 2 || raw.front() != '-') return false;
    for (char c : raw.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

Value float_value(double x) {
    // JSON has no infinity: written as null it would read back as NaN.
    if (std::isinf(x)) return Value::string(x < 0 ? "-inf" : "inf");
    return Value::floating(x);
}

double read_float(const Value& node) {
    // A string other than the two infinity texts is not handled here and falls through to
    // read_f64.
    if (node.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (node.is_string()) {
        if (node.as_string() == "inf") return std::numeric_limits<double>::infinity();
        if (node.as_string() == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return record::read_f64(node, "f64");
}

U128 read_u128_number(const Value& node) {
    const record::Kind k = node.kind();
    // A Float kind is rejected only when its raw text is a plain negative integer; any other float
    // text is left to read_u128.
    if (k == record::Kind::I64 || k == record::Kind::I128 ||
        (k == record::Kind::Float && negative_integer_text(node.raw_text()))) {
        throw std::move(ReadError("number out of range", ReadError::Category::InvalidValue).at(node));
    }
    return record::read_u128(node, "u128");
}

Value to_value(const Pcg64& rng) {
    Value v = Value::map();
    v.insert("state", Value::from_u128(rng.state()));
    v.insert("increment", Value::from_u128(rng.increment()));
    return v;
}

Pcg64 from_value(const Value& node, record::Tag<Pcg64>) {
    // These zeros are only starting values; each is replaced by its field's reading.
    U128 state = 0;
    U128 increment = 0;
    RecordReader(node, "struct Pcg64")
        .field("state", [&](const Value& x) { state = read_u128_number(x); }, RecordReader::Presence::Required)
        .field("increment", [&](const Value& x) { increment = read_u128_number(x); }, RecordReader::Presence::Required)
        .read();
    return Pcg64(state, increment);
}

Value to_value(const NormalProcessConfig& config) {
    Value v = Value::map();
    v.insert("mean", float_value(config.mean));
    v.insert("std", float_value(config.std));
    return v;
}

NormalProcessConfig from_value(const Value& node, record::Tag<NormalProcessConfig>) {
    NormalProcessConfig c;
    RecordReader(node, "struct NormalProcessConfig")
        .field("mean", [&](const Value& x) { c.mean = read_float(x); }, RecordReader::Presence::Required)
        .field("std", [&](const Value& x) { c.std = read_float(x); }, RecordReader::Presence::Required)
        .read();
    return c;
}

Value to_value(const NormalProcess& process) {
    Value v = Value::map();
    v.insert("rng", to_value(process.rng));
    v.insert("config", to_value(process.config));
    v.insert("use_antithetic_variates", Value::boolean(process.use_antithetic_variates));
    return v;
}

NormalProcess from_value(const Value& node, record::Tag<NormalProcess>) {
    // Pcg64 has no default constructor, so a zero generator holds the place until the rng field is
    // read.
    NormalProcess p{Pcg64(0, 0), {}, false};
    RecordReader(node, "struct NormalProcess")
        .required("rng", p.rng)
        .required("config", p.config)
        .required("use_antithetic_variates", p.use_antithetic_variates)
        .read();
    return p;
}

}  // namespace kelvara::random

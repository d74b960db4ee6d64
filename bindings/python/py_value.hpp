// Python values as the record layer's value trees: one reader, with a policy for what each caller
// takes and how it words a refusal (configuration sections, request payloads, registration
// parameters).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "record/value.hpp"

namespace kelvara::py {

namespace nb = nanobind;

// What a reader of Python values takes and the texts of its refusals. Every refusal is a
// BindingsError PyConvert with the text given; the exceptions of the value's own code (a
// sequence's iteration, a mapping's items()) follow `code_failures`.
//
// Read in this order: depth; None, bool, int; list and tuple, dict (str keys); str; float; then
// the policy's other types (bytes refusal, Decimal, the containers of `containers`); anything else
// is `unsupported`. A mapping's value is read before its key's text.
struct PyValuePolicy {
    // Values nested deeper than this (the outermost value at depth 0) are refused with `too_deep`.
    int max_depth;
    const char* too_deep;

    // Integers outside the signed 64-bit range: `Unsigned64` also takes those up to 2**64 - 1;
    // `JsonText` reads the integer's text with the JSON reader and takes what it reads as an
    // integer. The others are refused with `too_wide(value, text)`, `text` the integer's decimal
    // text when it was read (`JsonText`), else empty.
    enum class WideInts { Unsigned64, JsonText } wide_ints;
    std::string (*too_wide)(nb::handle value, std::string_view text);

    // Floats that are no finite number (inf, nan): refused with this text; taken when null.
    std::string (*non_finite)(nb::handle value);
    // Non-finite floats taken all the same: where a decimal value reads a float, NaN and the
    // infinities are the decimal NaN.
    bool non_finite_taken;
    // bytes and bytearray: refused with this text; when null they are like any other type.
    std::string (*bytes_refused)(nb::handle value);
    // decimal.Decimal taken as its str text.
    bool decimal_as_text;

    // Which containers are taken and how they are read:
    // - `Layout`: list and tuple (a subclass copied to a list first), dict and its subclasses read in
    //   place (their own items() unused);
    // - `Abc`: list, tuple, set, frozenset and collections.abc.Sequence iterated; dict and
    //   collections.abc.Mapping through items() (a failing isinstance check counts as no);
    // - `Protocol`: dict and collections.abc.Mapping through items() (a failing isinstance check is
    //   raised), before anything with the sequence protocol other than bytes and bytearray, and sets,
    //   iterated.
    enum class Containers { Layout, Abc, Protocol } containers;
    // An exception of the value's own code: raised as it is, or reported as the refusal
    // "QualName: text".
    enum class CodeFailures { Raise, Report } code_failures;

    // A mapping key that is no str.
    std::string (*key_not_str)(nb::handle key);
    // A value of no taken type.
    std::string (*unsupported)(nb::handle value);
};

// Configuration sections and documents given as Python objects: integers as the JSON reader reads
// their text (from -2**63 to 2**64 - 1; "integer {} is too large" beyond), any float,
// Decimal as its text, mappings ("dict keys must have type str"), sequences other than bytes, sets;
// nesting up to the JSON reader's depth ("recursion limit exceeded").
extern const PyValuePolicy kDocumentValues;
// Arguments of dict payloads and factory configurations: integers from -2**63 to 2**64 - 1 ("JSON
// number out of range", beyond 127 bits "out of range integral type conversion attempted"), finite floats,
// list/tuple/set/Sequence, dict/Mapping ("key must be a string"), no bytes; nesting up to 256
// levels ("recursion limit exceeded").
extern const PyValuePolicy kPayloadValues;
// The configuration given to the native factory's `build_from_config` and the start state of a pool
// given to its `build`: as `kPayloadValues`, a float NaN or infinity taken (its decimals read it as a
// decimal NaN, which the pool build refuses naming the pool), and a mapping's key that is no str
// refused as the configuration's Python readers refuse one ("dict keys must have type str").
extern const PyValuePolicy kFactoryConfigValues;
// Parameters of registered descriptions: integers from -2**63 to 2**64 - 1 ("the integer {} does not
// fit 64 bits"), finite floats, str, list, tuple and dict only; nesting up to 64 levels.
extern const PyValuePolicy kParameterValues;

// `value` read by `policy`, as if found at nesting `depth`. Throws BindingsError PyConvert, or the
// value's own Python exception (see `PyValuePolicy::code_failures`).
record::Value py_to_value(nb::handle value, const PyValuePolicy& policy, int depth = 0);

// The refusals of a choice given as a Python value (`py_enum_case`), the same where a choice is read
// from a value tree made of one.
inline constexpr std::string_view kEnumNotOneKey = "expected tagged enum dict to have exactly 1 key";
inline constexpr std::string_view kEnumKeyNotStr = "dict keys must have type str";
inline constexpr std::string_view kEnumNeitherStrNorDict = "expected either a str or dict for enum";

// One case of a choice given as a Python value, as the configuration's Python readers take one:
// a str naming the case (`content` null), or a mapping (a dict or a collections.abc.Mapping) of
// exactly one item whose str key names the case and whose value is the case's content. Refusals
// (BindingsError PyConvert): `kEnumNotOneKey`, `kEnumKeyNotStr`, `kEnumNeitherStrNorDict`, and
// "unknown variant `{}`, expected {}" for a name not among `names`. A failure of the mapping's own
// code follows `policy.code_failures`.
struct PyEnumCase {
    std::size_t index = 0;
    nb::object content;
};
PyEnumCase py_enum_case(nb::handle value, std::span<const std::string_view> names, const PyValuePolicy& policy);

// The items of `mapping` (a dict, or a collections.abc.Mapping where the policy takes one; not
// checked here) read as the items of a mapping found at nesting `depth`.
record::Value py_mapping_to_value(nb::handle mapping, const PyValuePolicy& policy, int depth);
// The same, `seen(key, value)` called with each entry (its key a str) before its value is read.
record::Value py_mapping_to_value(nb::handle mapping, const PyValuePolicy& policy, int depth,
                                  const std::function<void(std::string_view, nb::handle)>& seen);

// Whether the object is a dict or an instance of collections.abc.Mapping (a failing check raises).
bool is_mapping(nb::handle value);

// isinstance(value, collections.abc.Sequence) / (…, collections.abc.Mapping), a failing check
// counting as no.
bool is_abc_sequence(nb::handle value);
bool is_abc_mapping(nb::handle value);

}  // namespace kelvara::py

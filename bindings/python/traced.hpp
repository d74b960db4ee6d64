// Method bodies traced as the module's classes log them: a TRACE span named after the method and,
// inside it, one TRACE event whose field `return` holds the outcome (the result's repr, or the
// error). Nothing is rendered while the target's TRACE events are filtered out.
#pragma once

#include <nanobind/nanobind.h>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/python/utf8_text.hpp"
#include "record/read_error.hpp"
#include "support/dyn_error.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace detail {
template <class>
inline constexpr bool kNoTraceText = false;

// The debug text of a traced result: a Python object's repr, a record's own trace_debug (found
// next to the record) or debug(), or the form below for plain values and lists of them. A type with none does not
// compile: nothing is converted to Python for its repr (a record that cannot be copied cannot be
// converted from a const reference).
template <class T>
std::string trace_text(const T& value) {
    if constexpr (requires { trace_debug(value); }) {
        return trace_debug(value);
    } else if constexpr (requires { { value.debug() } -> std::convertible_to<std::string>; }) {
        return value.debug();  // an engine record's own debug text
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(value);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return record::debug_quote(std::string_view(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value ? "Some(" + trace_text(*value) + ")" : std::string("None");
    } else if constexpr (requires { typename T::value_type; value.begin(); value.size(); } &&
                         !std::is_base_of_v<nanobind::handle, T>) {
        std::string out = "[";
        for (const auto& item : value) {
            if (out.size() > 1) out += ", ";
            out += trace_text(item);
        }
        return out + "]";
    } else if constexpr (std::is_base_of_v<nanobind::handle, T>) {
        return repr_text(value);
    } else {
        static_assert(kNoTraceText<T>, "a traced result needs a trace_debug");
    }
}
}  // namespace detail

template <class F>
auto traced(std::string_view target, std::string_view name, F&& fn) -> decltype(fn()) {
    log::Span span(log::Level::Trace, target, name);
    const bool wanted = log::enabled(log::Level::Trace, target);
    try {
        if constexpr (std::is_void_v<decltype(fn())>) {
            fn();
            if (wanted) log::trace(target, "return=Ok(None)");
        } else {
            auto out = fn();
            if (wanted) log::trace(target, "return=Ok({})", detail::trace_text(out));
            return out;
        }
    } catch (const std::exception& e) {
        if (wanted) log::trace(target, "return=Err({})", exception_text(e));
        throw;
    }
}

}  // namespace kelvara::py

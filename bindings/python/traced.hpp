// Method bodies traced as the module's classes log them: a TRACE span named after the method and,
// inside it, one TRACE event whose field `return` holds the outcome (the result's repr, or the
// error). Nothing is rendered while the target's TRACE events are filtered out.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "bindings/python/utf8_text.hpp"
#include "support/log.hpp"

namespace kelvara::py {

namespace detail {
template <class T>
std::string trace_text(const T& value) {
    if constexpr (requires { trace_debug(value); }) {
        return trace_debug(value);  // a record's own debug text (found next to the record)
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(value);
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value ? "Some(" + trace_text(*value) + ")" : std::string("None");
    } else {
        nanobind::object object = nanobind::cast(value);
        return message_text(nanobind::repr(object));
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
        if (wanted) log::trace(target, "return=Err({})", e.what());
        throw;
    }
}

}  // namespace kelvara::py

// Small helpers shared by the readers of the configuration document's sections.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "record/read_error.hpp"
#include "record/decode.hpp"
#include "record/value.hpp"

namespace kelvara::config::read_helpers {

// Throws `e` placed at `node`.
[[noreturn]] inline void fail(record::ReadError e, const record::Value& node) { throw std::move(e.at(node)); }

// A form rejection whose reason the untagged reader drops.
inline constexpr std::string_view kFormMismatch = "form does not match";
[[noreturn]] inline void reject_form() { throw record::ReadError::custom(std::string(kFormMismatch)); }

// Runs `read`; a ReadError it throws names the place `where()` gives in front ("actor alice: …").
// `where` runs only when `read` fails: an entry's place costs nothing while its entry reads.
template <class W, class F>
    requires std::is_invocable_r_v<std::string, W&>
auto located(W&& where, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (const record::ReadError& e) {
        throw e.with_text(where() + ": ", "");
    }
}

// The same with a place known beforehand.
template <class F>
auto located(std::string_view where, F&& read) -> decltype(read()) {
    return located([where] { return std::string(where); }, std::forward<F>(read));
}

// The text of a map's "name"-like entry when it is a string, for naming the place of an error.
inline std::string name_of(const record::Value& node, std::string_view key) {
    if (!node.is_map()) return {};
    const record::Value* v = node.find(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// The same for a name read as `Name`: only a text `Name` takes. A refused name is the text its
// error shows, so the entry goes by its index ("actor 0: [0]: does not match pattern … (found
// "9x")"), never by the name again.
template <class Name>
std::string name_of(const record::Value& node, std::string_view key) {
    std::string name = name_of(node, key);
    if (!name.empty() && !record::try_decode<Name>(*node.find(key))) name.clear();
    return name;
}

// "{what} {name}" when the name is known, else "{what} {index}" ("event rebalance", "action 2").
inline std::string place(std::string_view what, const std::string& name, std::size_t index) {
    return name.empty() ? std::string(what) + " " + std::to_string(index) : std::string(what) + " " + name;
}

}  // namespace kelvara::config::read_helpers

// Text to typed value in one call: the front end, then the decoder.
#pragma once

#include <expected>
#include <string_view>

#include "record/decode.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"

namespace kelvara::record {

template <class T>
std::expected<T, ReadError> read_json(std::string_view text) {
    auto tree = parse_json(text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return try_decode<T>(*tree);
}

template <class T>
std::expected<T, ReadError> read_yaml(std::string_view text) {
    auto document = parse_yaml_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return std::move(*document).after(try_decode<T>(document->root));
}

}  // namespace kelvara::record

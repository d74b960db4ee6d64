/*
 * Out-of-line helpers of WhitelistParserKind: its debug text, its one-key "whitelist" map, and
 * reading that map back into a whitelist.
 */
#include "simulator_fields/whitelist_parser.hpp"

#include <fmt/format.h>

#include "record/decode.hpp"

namespace kelvara::fields {

std::string whitelist_parser_debug(std::string_view kind, const Whitelist& whitelist) {
    return fmt::format("{} {{ whitelist: {} }}", kind, whitelist.debug());
}

record::Value whitelist_parser_value(const Whitelist& whitelist) {
    record::Value out = record::Value::map();
    out.insert("whitelist", fields::to_value(whitelist));
    return out;
}

Whitelist read_parser_whitelist(const record::Value& node, std::string_view kind) {
    Whitelist whitelist;
    // Fills the default whitelist; "struct {kind}" names the parser in the read error.
    record::RecordReader(node, "struct " + std::string(kind)).required("whitelist", whitelist).read();
    return whitelist;
}

}  // namespace kelvara::fields

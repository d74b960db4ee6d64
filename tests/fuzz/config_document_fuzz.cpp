// The configuration document, from YAML and from JSON. It has no writer: a document that reads is
// validated and rendered in its debug form, which must not fail either; its benchmarks and custom
// price paths become their typed values (written as JSON and read back, which must not fail). The
// text read as one JSON value also goes to the typed readers themselves. The JSON road reads the
// actors while parsing; a tagged map read from its whole tree must give the same file or the same
// error. A key given twice in a map below the top level refuses the document on both roads ("duplicate
// key"), as an independent walk of the tree finds it; a text without one reads to the same tree
// whether repeated keys are kept or refused. The tag is checked as the JSON reader reaches it: a
// text the JSON reader refuses fails the document with the reader's error, or with one that stands
// before it.
#include <expected>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "record/json.hpp"
#include "record/yaml.hpp"
#include "simulator_config/document/debug.hpp"
#include "simulator_config/document/document.hpp"
#include "simulator_config/event_tx_generator/actor_values.hpp"
#include "simulator_config/document/spot_conversion.hpp"
#include "simulator_config/document/validation.hpp"

using kelvara::config::ConfigFile;

namespace {

void use(const ConfigFile& file) {
    (void)kelvara::config::validate(file);
    (void)kelvara::config::debug(file);
    for (const auto& actor : file.version100.actors) (void)kelvara::config::ActorValue::from_config(actor);
    if (const auto& spot = file.version100.spot) {
        for (const auto& entry : spot->spot_list) {
            if (const auto* custom = std::get_if<kelvara::config::CustomSpotConfig>(&entry.params)) {
                (void)kelvara::config::custom_spot_of(*custom);
            }
        }
    }
}

template <class T>
void read_as(const kelvara::record::Value& value) {
    (void)kelvara::record::try_decode<T>(value);
}

// The body of a top-level map tagged once with "1.0.0" read from its whole tree (detached as the
// document reader detaches it): the file or the error without its position.
std::optional<std::expected<kelvara::config::ConfigVersion, std::string>> read_whole_tree(kelvara::record::Value top) {
    using kelvara::record::Value;
    if (!top.is_map()) return std::nullopt;
    Value body = Value::map();
    int tags = 0;
    for (auto& e : top.entries()) {
        if (e.key.is_string() && e.key.as_string() == "version") {
            if (!e.value.is_string() || e.value.as_string() != "1.0.0" || ++tags > 1) return std::nullopt;
            continue;
        }
        body.entries().push_back(std::move(e));
    }
    if (tags != 1) return std::nullopt;
    kelvara::config::detach_body(body);
    try {
        return kelvara::config::ConfigVersion::visit_map(body);
    } catch (const kelvara::record::ReadError& e) {
        return std::unexpected(std::string(e.without_position().what()));
    }
}

// Whether a map below the top level holds a key twice (a plain scan: the inputs are small).
bool nested_repeated_key(const kelvara::record::Value& v, bool top) {
    if (v.is_seq()) {
        for (const auto& item : v.items()) {
            if (nested_repeated_key(item, false)) return true;
        }
    } else if (v.is_map()) {
        const auto& entries = v.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            for (std::size_t j = 0; !top && j < i; ++j) {
                if (entries[j].key == entries[i].key) return true;
            }
            if (nested_repeated_key(entries[i].key, false) || nested_repeated_key(entries[i].value, false)) return true;
        }
    }
    return false;
}

// The same tree, NaN equal to itself (the value's own equality compares floats as doubles).
bool same_tree(const kelvara::record::Value& a, const kelvara::record::Value& b) {
    using kelvara::record::Kind;
    if (a.kind() != b.kind()) return false;
    if (a.kind() == Kind::Float) {
        const double x = a.as_double();
        const double y = b.as_double();
        return x == y || (x != x && y != y);
    }
    if (a.is_seq()) {
        if (a.items().size() != b.items().size()) return false;
        for (std::size_t i = 0; i < a.items().size(); ++i) {
            if (!same_tree(a.items()[i], b.items()[i])) return false;
        }
        return true;
    }
    if (a.is_map()) {
        if (a.entries().size() != b.entries().size()) return false;
        for (std::size_t i = 0; i < a.entries().size(); ++i) {
            const auto& x = a.entries()[i];
            const auto& y = b.entries()[i];
            if (!same_tree(x.key, y.key) || !same_tree(x.value, y.value)) return false;
        }
        return true;
    }
    return a == b;
}

// The document road's refusal of repeated keys against the tree read with them kept.
template <class Parse, class Read>
void check_repeated_keys(std::string_view text, Parse parse, Read read) {
    using kelvara::record::RepeatedKeys;
    const auto kept = parse(text, RepeatedKeys::Kept);
    if (!kept) return;
    const auto refused = parse(text, RepeatedKeys::RefusedBelowTop);
    if (!nested_repeated_key(*kept, true)) {
        if (!refused || !same_tree(*refused, *kept)) fuzz::fail("a text without a repeated key read otherwise");
        return;
    }
    if (refused) fuzz::fail("a repeated key was kept");
    if (refused.error().text().find("duplicate key `") != 0) fuzz::fail("a repeated key was refused otherwise");
    // The document's reader leaves a record's own keys to the record, which refuses a declared field
    // given twice and skips or refuses an undeclared key as it does one given once, and every key of
    // a spot entry to the entry's reader; a key of any other map is refused by the text reader.
    // (A document that holds the words itself, in a value an error quotes, says nothing here.)
    if (text.find("duplicate key `") != std::string_view::npos) return;
    const auto file = read(text);
    if (!file && file.error().text().find("duplicate key `") != 0 &&
        file.error().text().find("duplicate key `") != std::string::npos) {
        fuzz::fail("a repeated key was refused inside another error");
    }
}

// A text that is not JSON fails the document with the JSON reader's own error, or with one found
// before the reader's fault (the tag's refusal, a key given twice).
void check_tag_first(std::string_view text, const std::expected<ConfigFile, kelvara::record::ReadError>& file) {
    const auto tree = kelvara::record::parse_json(text);
    if (tree) return;
    if (file) fuzz::fail("a text the JSON reader refuses read as a document");
    if (file.error().message() == tree.error().message()) return;
    const auto at = file.error().position();
    const auto fault = tree.error().position();
    if (!at || !fault) fuzz::fail("the JSON road failed otherwise than its reader");
    // (A JSON position counts the bytes through the place: a fault just after a value stands where
    // the value ends.)
    if (at->line > fault->line || (at->line == fault->line && at->column > fault->column)) {
        fuzz::fail("the JSON road failed after the text's fault");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::text_of(data, size);
    if (auto file = ConfigFile::deserialize_yaml(text)) use(*file);
    const auto file = ConfigFile::deserialize_json(text);
    if (file) use(*file);
    check_tag_first(text, file);
    check_repeated_keys(
        text, [](std::string_view t, kelvara::record::RepeatedKeys k) { return kelvara::record::parse_json(t, k); },
        [](std::string_view t) { return ConfigFile::deserialize_json(t); });
    check_repeated_keys(
        text, [](std::string_view t, kelvara::record::RepeatedKeys k) { return kelvara::record::parse_yaml(t, k); },
        [](std::string_view t) { return ConfigFile::deserialize_yaml(t); });
    if (auto value = kelvara::record::parse_json(text, kelvara::record::RepeatedKeys::RefusedBelowTop)) {
        if (auto whole = read_whole_tree(*value)) {
            if (file.has_value() != whole->has_value()) fuzz::fail("the JSON road and the whole tree disagree");
            if (file && !(file->version100 == **whole)) fuzz::fail("the JSON road read another document");
            if (!file && whole->error() != file.error().what()) fuzz::fail("the JSON road failed otherwise");
        }
        read_as<kelvara::config::Benchmark>(*value);
        read_as<kelvara::config::BenchmarkParams>(*value);
        read_as<kelvara::config::BenchmarkStrategy>(*value);
        read_as<kelvara::config::CustomSpot>(*value);
    }
    return 0;
}

/*
 * Reads the document's sections from a value tree: the common section in one of two forms, the
 * simulation or back-test environment, and the spot list with its correlation matrix. Each reader
 * throws record::ReadError, and read_helpers::located puts the key or entry place in front of the
 * error. Untagged readers try their forms in turn; a form that does not fit fails with the
 * form-mismatch reason, and the untagged reader drops that reason. These readers also refuse keys
 * given twice: the keys of common (with their line when it is known), the keys of the environment
 * maps, and anything inside a spot entry. A spot entry reports every fault as one untagged "Spot"
 * refusal, with its cause in parentheses.
 */
#include "simulator_config/document/sections.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "record/decode.hpp"
#include "record/read_error.hpp"
#include "simulator_config/document/read_helpers.hpp"
#include "simulator_types/forms.hpp"

namespace kelvara::config {

namespace {

using read_helpers::fail;
using read_helpers::reject_form;
using record::Kind;
using record::MapEntry;
using record::ReadError;
using record::RecordReader;
using record::Unexpected;

// ---- common ----

// "duplicate field `numeraire` at line 3": a key of the section given a second time, with its line
// when the tree still knows it.
[[noreturn]] void repeated_key(const Value& key) {
    ReadError e = ReadError::duplicate_field(key.as_string());
    const record::Position at = key.position();
    if (at.known()) e = e.with_text("", fmt::format(" at line {}", at.line));
    throw e;
}

// Reads one form of the common section: its two range keys plus the ten parameter keys, all by
// name, none twice, nothing else.
template <class Form, class Range>
Form read_common_form(const Value& node, std::string_view start_key, std::string_view end_key) {
    // A value that is not a map does not fit the form, so the untagged reader moves on to the
    // other form instead of reporting a field error.
    if (!node.is_map()) reject_form();
    Form form;
    CommonConfigParams& p = form.common;
    std::optional<Range> start, end;
    // seen[i] tracks the ten parameter keys by the index each branch passes to once. The two range
    // keys are tracked by their optionals instead.
    bool seen[10] = {};
    // numeraire is required along with the two range keys. Any other parameter that is absent
    // keeps the value Form gives it by default.
    bool numeraire = false;
    auto once = [&](int i, const Value& key) {
        if (seen[i]) repeated_key(key);
        seen[i] = true;
    };
    for (const MapEntry& e : node.entries()) {
        // A key that is not a string counts as a form mismatch, just like an unknown key below.
        if (!e.key.is_string()) reject_form();
        const std::string& k = e.key.as_string();
        const Value& v = e.value;
        if (k == start_key) {
            if (start) repeated_key(e.key);
            // If the value fails to read, the key's name is put in front of the error
            // ("timestamp_start: …"). That text differs from the mismatch reason, so from_value
            // can add it to the section's refusal.
            start = read_helpers::located(start_key, [&] { return record::decode<Range>(v); });
        } else if (k == end_key) {
            if (end) repeated_key(e.key);
            end = read_helpers::located(end_key, [&] { return record::decode<Range>(v); });
        } else if (k == "numeraire") {
            once(0, e.key);
            p.numeraire = read_helpers::located("numeraire", [&] { return record::decode<TokenSymbol>(v); });
            numeraire = true;
        } else if (k == "block_step_metrics") {
            once(1, e.key);
            p.block_step_metrics = read_helpers::located(
                "block_step_metrics", [&] { return record::decode<std::optional<UInt64Config>>(v); });
        } else if (k == "collect_all_observables") {
            once(2, e.key);
            p.collect_all_observables = read_helpers::located(
                "collect_all_observables", [&] { return record::decode<std::optional<bool>>(v); });
        } else if (k == "use_arbitrageur") {
            once(3, e.key);
            p.use_arbitrageur = read_helpers::located("use_arbitrageur", [&] { return record::read_bool(v); });
        } else if (k == "arbitrage_block_frequency") {
            once(4, e.key);
            p.arbitrage_block_frequency =
                read_helpers::located("arbitrage_block_frequency", [&] { return UInt64Config::from_value(v); });
        } else if (k == "mandatory_tokens") {
            once(5, e.key);
            p.mandatory_tokens = read_helpers::located("mandatory_tokens", [&] {
                std::vector<TokenSymbol> tokens;
                const Value::Seq& items = record::read_seq(v);
                tokens.reserve(items.size());
                for (const Value& item : items) tokens.push_back(record::decode<TokenSymbol>(item));
                return tokens;
            });
        } else if (k == "plot_output") {
            once(6, e.key);
            p.plot_output = read_helpers::located("plot_output", [&] { return record::read_bool(v); });
        } else if (k == "save_metrics") {
            once(7, e.key);
            p.save_metrics = read_helpers::located("save_metrics", [&] { return record::read_bool(v); });
        } else if (k == "gas_fee_ccy") {
            once(8, e.key);
            p.gas_fee_ccy = read_helpers::located("gas_fee_ccy", [&] {
                // An explicit null means no gas currency. Any other value must read as a token
                // symbol.
                return v.is_null() ? std::nullopt
                                   : std::optional<TokenSymbol>(record::decode<TokenSymbol>(v));
            });
        } else if (k == "gas_fee") {
            once(9, e.key);
            p.gas_fee = read_helpers::located("gas_fee", [&] { return AmountConfig::from_value(v); });
        } else {
            // This branch also catches the other form's range keys. So a map with both
            // timestamp_start and block_number_start fits neither form.
            reject_form();
        }
    }
    // If a range key or numeraire is missing, the form does not fit. For example,
    // {timestamp_start, timestamp_end} without numeraire fails here, and because it also lacks
    // block keys, the section is refused.
    if (!start || !end || !numeraire) reject_form();
    // The form decides which pair of fields takes the range: CommonTimestamp stores timestamps,
    // and the other form stores block numbers.
    if constexpr (std::is_same_v<Form, CommonTimestamp>) {
        form.timestamp_start = *start;
        form.timestamp_end = *end;
    } else {
        form.block_number_start = *start;
        form.block_number_end = *end;
    }
    return form;
}

// ---- environments ----

// An ordered map read entry by entry; a key given twice is refused ("duplicate field `key`").
template <class K, class V>
std::vector<std::pair<K, V>> read_ordered_map(const Value& node, const std::function<K(const Value&)>& key_reader,
                                              const std::function<V(const Value&)>& value_reader,
                                              const std::function<std::string_view(const K&)>& key_text) {
    std::vector<std::pair<K, V>> out;
    for (const MapEntry& e : record::read_map(node)) {
        // The key is read before the duplicate check, so a key that does not read reports its own
        // error first.
        K key = key_reader(e.key);
        for (const auto& have : out) {
            // Keys are compared by their text with every key kept so far. The duplicate error is
            // placed at the second key.
            if (key_text(have.first) == key_text(key)) fail(ReadError::duplicate_field(key_text(key)), e.key);
        }
        // The value is read only after its key passes, so a repeated key is refused before any
        // fault in its value.
        V value = value_reader(e.value);
        out.emplace_back(std::move(key), std::move(value));
    }
    return out;
}

// A key that is no identifier is refused naming the section and the key ("protocols_to_simulate:
// [0]: does not match pattern /…/ (found "uniswap-v3")").
ProtocolMap read_protocol_map(const Value& node, std::string_view section) {
    // kind carries the text of the key just read into the value reader, which read_ordered_map
    // calls right after it. That way to_json_value is given the kind of the entry it converts.
    std::string kind;
    return read_ordered_map<Identifier, Value>(
        node,
        [&kind, section](const Value& k) {
            // An identifier that does not read gets the section key in front, as in
            // "protocols_to_simulate: …".
            Identifier id = read_helpers::located(section, [&] { return record::decode<Identifier>(k); });
            kind = id.str();
            return id;
        },
        [&kind](const Value& v) { return to_json_value(v, kind); }, [](const Identifier& i) { return i.view(); });
}

// ---- spot ----

template <class Props>
Props read_mu_mean(const Value& node, std::string_view expecting, std::string_view middle) {
    Props p;
    // mid points at the middle field the Props type has: mu for SpotMuProps, mean for
    // SpotMeanProps. The key in middle names it.
    AmountConfig* mid = nullptr;
    if constexpr (std::is_same_v<Props, SpotMuProps>) {
        mid = &p.mu;
    } else {
        mid = &p.mean;
    }
    // All three fields may be absent, and any other key is refused, so an empty map reads as the
    // defaults Props gives.
    RecordReader(node, std::string(expecting))
        .deny_unknown()
        .defaulted("s0", p.s0)
        .defaulted(middle, *mid)
        .defaulted("vol", p.vol)
        .read();
    return p;
}

// Every fault of a spot entry is the one refusal; what made it stands after it when the entry's
// name alone does not tell ("(gbm: duplicate field `s0`)").
[[noreturn]] void refuse_spot(const Value& node, const std::string& reason = {}) {
    ReadError e = ReadError::untagged("Spot");
    // The reason goes in parentheses after the untagged "Spot" text, and the error is placed at
    // the entry.
    if (!reason.empty()) e = e.with_text("", " (" + reason + ")");
    fail(std::move(e), node);
}

}  // namespace

// ---- common ----

const CommonConfigParams& CommonConfig::params() const {
    // Both forms hold their parameters in the member common, so the visitor returns it whichever
    // form is held.
    return std::visit([](const auto& f) -> const CommonConfigParams& { return f.common; }, form);
}

CommonConfig CommonConfig::from_value(const Value& node) {
    auto by_timestamps = [](const Value& n) {
        return CommonConfig{read_common_form<CommonTimestamp, TimestampConfig>(n, "timestamp_start", "timestamp_end")};
    };
    auto by_blocks = [](const Value& n) {
        return CommonConfig{read_common_form<CommonBlockNumber, UInt64Config>(n, "block_number_start", "block_number_end")};
    };
    try {
        // The timestamp form is tried first, then the block form. The call throws when neither
        // reads.
        return record::untagged<CommonConfig>(node, "CommonConfig", by_timestamps, by_blocks);
    } catch (const ReadError& e) {
        // The form whose start key the section has tells why it did not read.
        const bool timestamps = node.is_map() && node.find("timestamp_start");
        // With neither start key there is no form to blame, so the untagged error is thrown alone.
        if (!timestamps && !(node.is_map() && node.find("block_number_start"))) throw;
        try {
            (void)(timestamps ? by_timestamps(node) : by_blocks(node));
        } catch (const ReadError& reason) {
            // A plain form mismatch adds nothing, so only a reason from a field is added.
            // with_text keeps the untagged error's place.
            if (reason.text() != read_helpers::kFormMismatch) throw e.with_text("", " (" + reason.text() + ")");
        }
        throw;
    }
}

// ---- environments ----

TokenDetail TokenDetail::from_value(const Value& node) {
    TokenDetail t;
    // decimals must be present, and any other key is refused.
    RecordReader(node, "struct TokenDetail").deny_unknown().required("decimals", t.decimals).read();
    return t;
}

SimulationEnv SimulationEnv::from_value(const Value& node) {
    SimulationEnv env;
    // seed, tokens_info and protocols_to_simulate may each be absent, and then keep the defaults
    // SimulationEnv gives.
    RecordReader(node, "struct SimulationEnv")
        .deny_unknown()
        .defaulted("seed", env.seed)
        .field(
            "tokens_info",
            [&](const Value& v) {
                // Token names are plain strings, and are compared by their text to find
                // duplicates.
                env.tokens_info = read_ordered_map<std::string, TokenDetail>(
                    v, [](const Value& k) { return record::read_string(k); },
                    [](const Value& d) { return TokenDetail::from_value(d); },
                    [](const std::string& s) { return std::string_view(s); });
            },
            RecordReader::Presence::Defaulted)
        .field(
            "protocols_to_simulate", [&](const Value& v) { env.protocols_to_simulate = read_protocol_map(v, "protocols_to_simulate"); },
            RecordReader::Presence::Defaulted)
        .read();
    return env;
}

BackTestEnv BackTestEnv::from_value(const Value& node) {
    BackTestEnv env;
    RecordReader(node, "struct BackTestEnv")
        .deny_unknown()
        .field(
            "token_addresses",
            [&](const Value& v) {
                // Keys must read as token symbols and values as Ethereum addresses. Duplicates are
                // found by the symbol's text.
                env.token_addresses = read_ordered_map<TokenSymbol, types::EthAddr>(
                    v, [](const Value& k) { return record::decode<TokenSymbol>(k); },
                    [](const Value& a) { return record::decode<types::EthAddr>(a); },
                    [](const TokenSymbol& s) { return s.view(); });
            },
            RecordReader::Presence::Defaulted)
        .field(
            "protocols_to_replay", [&](const Value& v) { env.protocols_to_replay = read_protocol_map(v, "protocols_to_replay"); },
            RecordReader::Presence::Defaulted)
        .read();
    return env;
}

SimulationOrBacktestEnvironment SimulationOrBacktestEnvironment::deserialize(std::string_view key, const Value& node) {
    // Any key other than simulation_environment reads a back-test environment. visit_map passes
    // only the two environment keys.
    if (key == "simulation_environment") return {SimulationEnv::from_value(node)};
    return {BackTestEnv::from_value(node)};
}

// ---- spot ----

SpotMuProps SpotMuProps::from_value(const Value& node) {
    return read_mu_mean<SpotMuProps>(node, "struct SpotMuProps", "mu");
}

SpotMeanProps SpotMeanProps::from_value(const Value& node) {
    return read_mu_mean<SpotMeanProps>(node, "struct SpotMeanProps", "mean");
}

WhiteGaussianNoise WhiteGaussianNoise::from_value(const Value& node) {
    return record::untagged<WhiteGaussianNoise>(
        node, "WhiteGaussianNoise",
        [](const Value& n) {
            // The first form takes exactly one entry: calibrate, with a boolean. Anything else
            // falls to the mean-parameters form, so an empty map reads as SpotMeanProps with its
            // defaults.
            if (!n.is_map() || n.entries().size() != 1) reject_form();
            const MapEntry& e = n.entries().front();
            if (!e.key.is_string() || e.key.as_string() != "calibrate" || e.value.kind() != Kind::Bool) reject_form();
            return WhiteGaussianNoise{e.value.as_bool()};
        },
        [](const Value& n) { return WhiteGaussianNoise{SpotMeanProps::from_value(n)}; });
}

HistoricalSpot HistoricalSpot::from_value(const Value& node) {
    HistoricalSpot h;
    // process_start_timestamp may be absent or null.
    RecordReader(node, "struct HistoricalSpot")
        .deny_unknown()
        .field(
            "process_start_timestamp",
            [&](const Value& v) { h.process_start_timestamp = record::decode<std::optional<TimestampConfig>>(v); },
            RecordReader::Presence::Defaulted)
        .read();
    return h;
}

CustomSpotConfig CustomSpotConfig::from_value(const Value& node) {
    CustomSpotConfig c;
    // Both timestamps and path must be present, and any other key is refused.
    RecordReader(node, "struct CustomSpotConfig")
        .deny_unknown()
        .required("timestamps", c.timestamps)
        .required("path", c.path)
        .read();
    return c;
}

namespace {

// The parameters of kind `kind` read from `v` (throws the kind's ReadError).
void read_spot_params(Spot& spot, Spot::Kind kind, const Value& v) {
    switch (kind) {
        case Spot::Kind::Wgn: spot.params = WhiteGaussianNoise::from_value(v); break;
        case Spot::Kind::Gbm: spot.params = SpotMuProps::from_value(v); break;
        case Spot::Kind::Ou: spot.params = SpotMeanProps::from_value(v); break;
        case Spot::Kind::Custom: spot.params = CustomSpotConfig::from_value(v); break;
        // Historical parameters are optional: a null here reads as no parameters.
        case Spot::Kind::Historical: spot.params = record::decode<std::optional<HistoricalSpot>>(v); break;
    }
}

// A key written as a number names a spot entry's field by its position: 0 for the name, 1 for the
// kind.
bool is_position(const Value& key, std::uint64_t position) {
    return key.kind() == record::Kind::U64 && key.as_u64() == position;
}

// The text of an entry's first name, given by `name` or as the field position 0, when it reads as a
// pair; empty without one.
std::string spot_entry_name(const Value& node) {
    if (!node.is_map()) return {};
    for (const MapEntry& e : node.entries()) {
        if ((e.key.is_string() && e.key.as_string() == "name") || is_position(e.key, 0)) {
            // Only the first name-like entry is looked at. A name that does not read as a pair
            // gives empty text, so the entry goes by its index.
            const bool reads = e.value.is_string() && TokenSymbolPair::from_str(e.value.as_string());
            return reads ? e.value.as_string() : std::string();
        }
    }
    return {};
}

}  // namespace

Spot Spot::from_value(const Value& node) {
    static constexpr std::array<std::string_view, 5> kKeys = {"wgn", "gbm", "ou", "custom", "historical"};
    // Upper-case spellings are accepted for wgn, gbm and ou. The empty texts leave custom and
    // historical lower-case only.
    static constexpr std::array<std::string_view, 5> kUpper = {"WGN", "GBM", "OU", "", ""};
    if (!node.is_map()) refuse_spot(node);
    std::optional<TokenSymbolPair> name;
    // kinds[k] holds the entry that names kind k by its key. When several kinds are named, only
    // the first in kKeys order is read.
    std::array<const MapEntry*, 5> kinds{};
    // The kind key given as the field position 1: the key of whichever kind reads its value.
    const MapEntry* positional = nullptr;
    auto named_kind = [&] {
        return std::find_if(kinds.begin(), kinds.end(), [](const MapEntry* e) { return e != nullptr; });
    };
    for (const MapEntry& e : node.entries()) {
        if ((e.key.is_string() && e.key.as_string() == "name") || is_position(e.key, 0)) {
            // A second name, whether given by key or as position 0, is refused as a repeated
            // `name`.
            if (name) refuse_spot(node, ReadError::duplicate_field("name").text());
            // A name that is not a string is refused with no reason attached.
            if (!e.value.is_string()) refuse_spot(node);
            auto pair = TokenSymbolPair::from_str(e.value.as_string());
            if (!pair) {
                // The pair's own refusal, a pattern report with the text it refused.
                refuse_spot(node, "name: " + pair.error().message());
            }
            name = *std::move(pair);
            continue;
        }
        if (is_position(e.key, 1)) {
            if (positional) refuse_spot(node, ReadError::duplicate_field("1").text());
            // A kind named already is given twice.
            if (const auto named = named_kind(); named != kinds.end()) {
                const auto k = static_cast<std::size_t>(named - kinds.begin());
                refuse_spot(node, ReadError::duplicate_field(kKeys[k]).text());
            }
            positional = &e;
            continue;
        }
        // Keys that name neither the pair nor a kind are passed over unread, whether they are
        // strings or not.
        if (!e.key.is_string()) continue;
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            if (e.key.as_string() == kKeys[k] || (!kUpper[k].empty() && e.key.as_string() == kUpper[k])) {
                // The same kind given twice, including under both spellings (wgn and WGN), or
                // after a positional kind, is a duplicate. The error names the lower-case key.
                if (kinds[k] || positional) refuse_spot(node, ReadError::duplicate_field(kKeys[k]).text());
                kinds[k] = &e;
            }
        }
    }
    // The pair is the one required member. Without it the refusal carries no reason.
    if (!name) refuse_spot(node);
    // The entry starts as historical with no parameters, and stays that way when no kind is given.
    Spot spot{*std::move(name), std::optional<HistoricalSpot>()};
    if (positional) {
        // Each kind in turn, in the order of the kinds: the first whose parameters read.
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            try {
                read_spot_params(spot, static_cast<Kind>(k), positional->value);
                return spot;
            } catch (const ReadError&) {
            }
        }
        refuse_spot(node, "1: no kind's parameters read (wgn, gbm, ou, custom, historical)");
    }
    const auto kind = named_kind();
    if (kind == kinds.end()) return spot;  // no kind named: historical, without parameters
    // Only the first named kind is read. Its error keeps the key as written, followed by the
    // reason.
    try {
        read_spot_params(spot, static_cast<Kind>(kind - kinds.begin()), (*kind)->value);
    } catch (const ReadError& reason) {
        // Named as written ("GBM: …").
        refuse_spot(node, (*kind)->key.as_string() + ": " + reason.text());
    }
    return spot;
}

SpotList SpotList::from_value(const Value& node) {
    SpotList s;
    RecordReader(node, "struct SpotList")
        .field(
            "spot_list",
            [&](const Value& v) {
                // Each entry is read under its pair ("spot entry WETH/USDC: …"), or its index when
                // the pair does not read ("spot entry 0: …").
                s.spot_list.clear();
                const auto& items = record::read_seq(v);
                for (std::size_t i = 0; i < items.size(); ++i) {
                    // The place is worked out only when the entry fails. The first entry that
                    // fails ends the reading of the list.
                    s.spot_list.push_back(read_helpers::located(
                        [&] { return read_helpers::place("spot entry", spot_entry_name(items[i]), i); },
                        [&] { return Spot::from_value(items[i]); }));
                }
            },
            RecordReader::Presence::Required)
        .field(
            "correlation",
            [&](const Value& v) {
                // A null correlation is treated like an absent one and keeps the default.
                if (v.is_null()) return;
                CorrelationMatrixConfig m;
                // Each row becomes one row of the matrix, with its cells read in order by
                // CorrelationConfig.
                for (const Value& row : record::read_seq(v)) {
                    auto& out = m.emplace_back();
                    for (const Value& cell : record::read_seq(row)) out.push_back(CorrelationConfig::from_value(cell));
                }
                s.correlation = std::move(m);
            },
            RecordReader::Presence::Defaulted)
        .read();
    return s;
}

}  // namespace kelvara::config

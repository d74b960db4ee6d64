/*
 * Runs every rule of a read configuration document and gathers all faults into one
 * ValidationReport rather than stopping at the first. Sections are visited as actors, common,
 * environment, spot, which is ascending byte order of their field names. Paths are LazyPath values
 * grown with key() and index() and turned into text by make() only when a fault is added. Symbol
 * texts are checked by the types' own validate_text through nested_rule.
 */
#include "simulator_config/document/validation.hpp"

#include <limits>
#include <string>
#include <unordered_set>

#include "record/number_text.hpp"

namespace kelvara::config {

namespace {

using types::Path;
using types::PathComponent;
using types::ValidationReport;
using types::LazyPath;
using types::nested_rule;


// Both text rules pass the type's validate_text to nested_rule with the path `at`; identifier_rule
// and token_rule differ only in the type whose text rule runs.
void identifier_rule(std::string_view text, const LazyPath& at, ValidationReport& report) {
    nested_rule(at, report, [&](ValidationReport& r) { types::Identifier::validate_text(text, {}, r); });
}

void token_rule(std::string_view text, const LazyPath& at, ValidationReport& report) {
    nested_rule(at, report, [&](ValidationReport& r) { types::TokenSymbol::validate_text(text, {}, r); });
}

// Base is checked before quote, following byte order, so a pair with two bad symbols yields two
// faults, under name.base and then name.quote.
void pair_rule(const TokenSymbolPair& pair, const LazyPath& at, ValidationReport& report) {
    token_rule(pair.base.view(), at.key("base"), report);
    token_rule(pair.quote.view(), at.key("quote"), report);
}

// The range [0, largest finite double] on a decimal; NaN passes.
void non_negative_rule(const AmountConfig& amount, const LazyPath& at, ValidationReport& report) {
    constexpr double kMin = 0.0;
    constexpr double kMax = std::numeric_limits<double>::max();
    const double x = amount.value.to_f64();
    // Written as two negated tests so that a NaN, for which every comparison is false, returns
    // here. By contrast -0.5 fails x < 0 and reports "lower than 0".
    if (!(x > kMax) && !(x < kMin)) return;
    if (x > kMax) {
        report.add(at.make(), "greater than " + format_bound(kMax));
    } else {
        report.add(at.make(), "lower than " + format_bound(kMin));
    }
}

// A map whose keys carry a rule: the key faults go into a nested report (paths rooted at the key's
// text), folded into one fault at the map's path.
template <class Entries, class KeyRule>
void map_key_rule(const Entries& entries, const LazyPath& at, ValidationReport& report, KeyRule&& rule) {
    // Faults of all keys collect in a local report, so several bad keys add a single fault at the
    // map's path and a map with none adds nothing.
    ValidationReport nested;
    for (const auto& [key, value] : entries) {
        const std::string text(key.view());
        // The key text is held in a local string for the whole rule call, and this key's paths
        // start from it with no parent.
        const LazyPath root{nullptr, text};
        rule(key.view(), root, nested);
    }
    if (!nested.empty()) report.add(at.make(), nested.text());
}

void validate_spot(const Spot& spot, const LazyPath& at, ValidationReport& report) {
    // Each kind checks its fields in byte order of their names: gbm's parameters come before name,
    // while ou and wgn come after it. std::get assumes params holds the alternative that matches
    // kind().
    switch (spot.kind()) {
        case Spot::Kind::Gbm: {
            const auto& p = std::get<SpotMuProps>(spot.params);
            const LazyPath gbm = at.key("gbm");
            non_negative_rule(p.s0, gbm.key("s0"), report);
            non_negative_rule(p.vol, gbm.key("vol"), report);
            pair_rule(spot.name, at.key("name"), report);
            break;
        }
        case Spot::Kind::Ou: {
            pair_rule(spot.name, at.key("name"), report);
            const auto& p = std::get<SpotMeanProps>(spot.params);
            const LazyPath ou = at.key("ou");
            non_negative_rule(p.s0, ou.key("s0"), report);
            non_negative_rule(p.vol, ou.key("vol"), report);
            break;
        }
        case Spot::Kind::Wgn: {
            pair_rule(spot.name, at.key("name"), report);
            // A white-noise spot may carry no parameters. A null props() skips the range checks;
            // when they are present, they are reported under wgn[0].
            if (const SpotMeanProps* p = std::get<WhiteGaussianNoise>(spot.params).props()) {
                const LazyPath wgn = at.key("wgn");
                const LazyPath member = wgn.index(0);
                non_negative_rule(p->s0, member.key("s0"), report);
                non_negative_rule(p->vol, member.key("vol"), report);
            }
            break;
        }
        case Spot::Kind::Custom:
        case Spot::Kind::Historical: pair_rule(spot.name, at.key("name"), report); break;
    }
}

}  // namespace

std::string format_bound(double bound) {
    std::string text = record::format_display_float(bound);
    // A display text ending in ".0" loses those two characters, so a whole bound reads without a
    // fraction and 2.5 is left unchanged.
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

types::ValidationReport validate(const ConfigFile& file) {
    ValidationReport report;
    const ConfigVersion& doc = file.version100;
    const LazyPath root{nullptr, std::size_t{0}};

    // actors: the name rule, then a name used by an earlier actor (the later actor would replace
    // the earlier one's wallet and share its generator's id).
    const LazyPath actors = root.key("actors");
    // The set holds views into the document's own name texts, which live as long as file.
    std::unordered_set<std::string_view> names;  // hashed: linear in the number of actors
    names.reserve(doc.actors.size());
    for (std::size_t i = 0; i < doc.actors.size(); ++i) {
        const LazyPath actor = actors.index(i);
        const LazyPath name = actor.key("name");
        identifier_rule(doc.actors[i].name.view(), name, report);
        // Only second and later uses are flagged. For names a, b, a, one fault lands at the third
        // actor's name, after any fault from its identifier rule.
        if (!names.insert(doc.actors[i].name.view()).second) {
            report.add(name.make(), "actor name " + doc.actors[i].name.str() + " is used more than once");
        }
    }

    // common: the parameters' gas_fee_ccy, mandatory_tokens, numeraire.
    const CommonConfigParams& params = doc.common.params();
    const LazyPath common_section = root.key("common");
    // The parameters sit one level deeper, under common.common; gas_fee_ccy is checked only when
    // it is set.
    const LazyPath common = common_section.key("common");
    if (params.gas_fee_ccy) token_rule(params.gas_fee_ccy->view(), common.key("gas_fee_ccy"), report);
    const LazyPath mandatory = common.key("mandatory_tokens");
    for (std::size_t i = 0; i < params.mandatory_tokens.size(); ++i) {
        token_rule(params.mandatory_tokens[i].view(), mandatory.index(i), report);
    }
    token_rule(params.numeraire.view(), common.key("numeraire"), report);

    // environment.
    const LazyPath env_field = root.key("simulation_or_backtest_environment");
    const LazyPath env = env_field.index(0);
    // A backtest checks its replay protocol keys as identifiers, then its token address keys as
    // symbols. A simulation checks its protocol keys. If the environment is neither, no faults are
    // added.
    if (const BackTestEnv* b = doc.simulation_or_backtest_environment.backtest()) {
        map_key_rule(b->protocols_to_replay, env.key("protocols_to_replay"), report,
                     [](std::string_view k, const LazyPath& at, ValidationReport& r) { identifier_rule(k, at, r); });
        map_key_rule(b->token_addresses, env.key("token_addresses"), report,
                     [](std::string_view k, const LazyPath& at, ValidationReport& r) { token_rule(k, at, r); });
    } else if (const SimulationEnv* s = doc.simulation_or_backtest_environment.simulation()) {
        map_key_rule(s->protocols_to_simulate, env.key("protocols_to_simulate"), report,
                     [](std::string_view k, const LazyPath& at, ValidationReport& r) { identifier_rule(k, at, r); });
    }

    // spot.
    if (doc.spot) {
        // Spot is optional; when present, each spot is checked in list order under
        // spot.spot_list[i].
        const LazyPath spot = root.key("spot");
        const LazyPath list = spot.key("spot_list");
        for (std::size_t i = 0; i < doc.spot->spot_list.size(); ++i) {
            validate_spot(doc.spot->spot_list[i], list.index(i), report);
        }
    }
    return report;
}

}  // namespace kelvara::config

/*
 * Registers each field kind and field parser of this component under its kKindName with the named
 * registries. A kind is registered with a decoder that builds a DynField from the kind's
 * from_value, and a parser with a factory that returns a heap-allocated parser. std::call_once
 * runs the registrations once even if several threads call at the same time; later calls return
 * without doing anything.
 */
#include "simulator_fields/register.hpp"

#include <mutex>

#include "simulator_fields/config/config_field_parser.hpp"
#include "simulator_fields/kind_registry.hpp"
#include "simulator_fields/protocols/actor_all_protocols.hpp"
#include "simulator_fields/protocols/actor_variables.hpp"
#include "simulator_fields/protocols/common.hpp"
#include "simulator_fields/protocols/global.hpp"
#include "simulator_fields/protocols/uniswap_v3.hpp"

namespace kelvara::fields {

namespace {

template <class Kind>
void kind() {
    // The registry key is the kind's kKindName, the same name a serialized field carries.
    register_field_kind(std::string(Kind::kKindName),
                        [](const record::Value& node) { return DynField::make(Kind::from_value(node)); });
}

template <class Parser>
void parser() {
    // The factory decodes the parser's record and hands it back owned by a unique_ptr.
    register_field_parser(std::string(Parser::kKindName), [](const record::Value& node) -> std::unique_ptr<FieldParser> {
        return std::make_unique<Parser>(Parser::from_value(node));
    });
}

}  // namespace

void register_field_components() {
    static std::once_flag once;
    // Only the first caller runs this block; concurrent callers wait until it has finished.
    std::call_once(once, [] {
        kind<GlobalField>();
        kind<ActorAnyProtocolField>();
        kind<CommonField>();
        kind<FieldUniswapV3>();
        kind<FieldActorUniswapV3>();
        parser<GlobalFieldParser>();
        parser<ActorAnyProtocolFieldParser>();
        parser<CommonFieldParser>();
        parser<EmptyFieldParser>();
        kind<ConfigField>();
        kind<ActorVariable>();
        parser<ConfigFieldParser>();
        parser<ActorVariableParser>();
        parser<UniswapV3Parser>();
        parser<ActorUniswapV3Parser>();
    });
}

}  // namespace kelvara::fields

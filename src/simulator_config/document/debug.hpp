// Diagnostic texts of the configuration records, for logs: the record's (or form's) name and its
// fields in declared order, `Name { field: value, ... }`; texts quoted, absent values None, present
// optional values Some(...), lists in brackets, maps in braces, wrappers as `Wrapper(value)`.
#pragma once

#include <string>

#include "simulator_config/document/document.hpp"

namespace kelvara::config {

std::string debug(const CommonConfig& c);
std::string debug(const SimulationOrBacktestEnvironment& e);
std::string debug(const SpotList& s);
std::string debug(const ActionConfig& a);
std::string debug(const TimedEventConfig& e);
std::string debug(const ContinuousEventConfig& e);
std::string debug(const ActorConfig& a);
std::string debug(const ConfigFile& f);

}  // namespace kelvara::config

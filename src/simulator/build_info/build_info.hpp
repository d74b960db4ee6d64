// The build information text: a ruled line and ten labelled lines, values from column 21.
#pragma once

#include <string>

namespace kelvara::sim {

std::string build_info_text();

}  // namespace kelvara::sim

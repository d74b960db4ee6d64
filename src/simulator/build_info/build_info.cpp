/*
 * Lays out the build information text: a rule of 61 dashes, then ten lines. Each line holds a
 * label padded with spaces and then its value, taken from the stamp or from the build constants.
 */
#include "simulator/build_info/build_info.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "simulator/build_info/build_constants.hpp"

namespace kelvara::sim {

std::string build_info_text(const BuildStamp& stamp) {
    constexpr std::size_t kLabelWidth = 20;
    const std::array<std::pair<std::string_view, std::string_view>, 10> lines{{
        {"Package semver:", build::kPackageSemver},
        {"Build timestamp:", stamp.build_timestamp},
        {"Commit timestamp:", stamp.commit_timestamp},
        {"Commit branch:", stamp.commit_branch},
        {"Commit SHA:", stamp.commit_sha},
        {"Commit description:", stamp.commit_description},
        {"Compiler version:", build::kCompiler},
        {"Target:", build::kTarget},
        {"Profile:", build::kProfile},
        {"Features:", build::kFeatures},
    }};
    std::string out(61, '-');
    for (const auto& [label, value] : lines) {
        out += '\n';
        out += label;
        // Padding each label to 20 characters puts every value at column 21. For example,
        // "Target:" (7 characters) gets 13 spaces, and "Commit description:" (19) gets one.
        out.append(kLabelWidth - label.size(), ' ');
        out += value;
    }
    return out;
}

}  // namespace kelvara::sim

// The build information text: a ruled line and ten labelled lines, values from column 21.
#pragma once

#include <string>
#include <string_view>

namespace kelvara::sim {

// What a program's build records of itself when it is linked: the instant of the build (RFC 3339,
// UTC, nine fractional digits) and, when built from a git checkout, the commit's time, branch,
// hash and description; each commit value "NOT_RECORDED" otherwise.
struct BuildStamp {
    std::string_view build_timestamp;
    std::string_view commit_timestamp;
    std::string_view commit_branch;
    std::string_view commit_sha;
    std::string_view commit_description;
};

// The text for a stamp, with this build's version, compiler, target, profile and features.
std::string build_info_text(const BuildStamp& stamp);

// The text of the running program, from the stamp written when it was built. Defined by the
// program's build stamp (cmake/BuildStamp.cmake): only programs given one may call it.
std::string build_info_text();

}  // namespace kelvara::sim

// The build information text: its eleven lines, with the values of a build stamp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulator/build_info/build_info.hpp"

TEST(BuildInfo, ElevenLinesValuesFromColumn21) {
    // The fields in order: build timestamp, commit timestamp, branch, commit SHA, and commit
    // description.
    const kelvara::sim::BuildStamp stamp{"2026-05-01T15:46:11.847600332Z", "2026-04-30T09:00:01Z", "main",
                                "0123456789abcdef0123456789abcdef01234567", "v0.7.2-3-g0123456-dirty"};
    std::string text = kelvara::sim::build_info_text(stamp);
    ASSERT_FALSE(text.empty());
    // There is no trailing newline, so the text after the last newline is the eleventh line.
    EXPECT_NE(text.back(), '\n');
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits the text on newlines without keeping them.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], std::string(61, '-'));
    EXPECT_EQ(lines[1], "Package semver:     simulator-v0.7.2 [development]");
    EXPECT_EQ(lines[2], "Build timestamp:    2026-05-01T15:46:11.847600332Z");
    EXPECT_EQ(lines[3], "Commit timestamp:   2026-04-30T09:00:01Z");
    EXPECT_EQ(lines[4], "Commit branch:      main");
    EXPECT_EQ(lines[5], "Commit SHA:         0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(lines[6], "Commit description: v0.7.2-3-g0123456-dirty");
    // Only the label is checked, because the profile value depends on how the test itself was
    // built.
    EXPECT_EQ(lines[9].substr(0, 20), "Profile:            ");
    // Every line after the rule pads its label so the value starts at column 21: index 19 is a
    // space and index 20 is not.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_GT(lines[i].size(), 20u);
        EXPECT_NE(lines[i][20], ' ') << lines[i];
        EXPECT_EQ(lines[i][19], ' ') << lines[i];
    }
    EXPECT_TRUE(lines[10].starts_with("Features:           default")) << lines[10];
}

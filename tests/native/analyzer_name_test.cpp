// The rule for analyzer names (agent/whole_readout.h): safe as they stand in URLs, HTML, metric
// labels and file names.
#include "agent/whole_readout.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane::test {
namespace {

TEST(AnalyzerName, SafeInUrlsHtmlLabelsAndFileNames) {
    const std::string longest(agent::kMaxAnalyzerNameLength, 'a');
    const struct {
        std::string name;
        bool taken;
    } cases[] = {
        {"ttyUSB0", true},
        {"hall-2.east_1", true},
        {longest, true},
        {longest + "a", false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a b", false},
        {"a/b", false},
        {"<b>", false},
        {"a\"b", false},
        {"ä", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agent::isAnalyzerName(c.name), c.taken) << c.name;
    }
}

} // namespace
} // namespace kelvane::test

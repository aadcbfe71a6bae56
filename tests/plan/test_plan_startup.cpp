// The planning package's start-up and the sampling-based planner's availability, in a fresh
// process: silent with OMPL; without it, the warning and four hint lines at start-up and again when
// the planner's unit is first used, and a missing-component error for every construction.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/plan/plan_test_support.hpp"
#include "tests/support/subprocess.hpp"

using namespace tarvelkin::test_support;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

#if !TARVELKIN_WITH_OMPL
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Whether lines[at] is the warning followed by the four hint lines at info level.
void expect_missing_ompl_report(const std::vector<std::string>& lines, std::size_t at) {
    ASSERT_LT(at + 4, lines.size());
    EXPECT_EQ(lines[at], "WARNING  OMPL dependencies not available");
    for (std::size_t k = 1; k <= 4; ++k) EXPECT_TRUE(starts_with(lines[at + k], "INFO     ")) << lines[at + k];
    EXPECT_NE(lines[at + 2].find("apt-get install libompl-dev"), std::string::npos);
    EXPECT_NE(lines[at + 4].find("https://github.com/ompl/ompl/releases"), std::string::npos);
}
#endif

}  // namespace

TEST(PlanStartup, ReportsTheOMPLBackEndOncePerUnit) {
    const ProcessResult run =
        run_process(probe_path("plan_probe"), {utils_fixture("arm_with_slider.urdf"), utils_fixture("arm_with_slider.srdf")});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const std::vector<std::string> lines = lines_of(run.output);
    std::vector<std::size_t> warnings;
    std::size_t started = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "WARNING  OMPL dependencies not available") warnings.push_back(i);
        if (lines[i] == "probe: started") started = i;
    }
    ASSERT_LT(started, lines.size()) << run.output;
#if TARVELKIN_WITH_OMPL
    EXPECT_TRUE(warnings.empty()) << run.output;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(started), lines.end()),
              (std::vector<std::string>{"probe: started", "probe: available=1", "probe: constructed", "probe: constructed"}));
#else
    // Once at start-up, once when the planner's unit is first used; constructions log nothing more.
    ASSERT_EQ(warnings.size(), 2u) << run.output;
    EXPECT_LT(warnings[0], started);
    expect_missing_ompl_report(lines, warnings[0]);
    ASSERT_EQ(warnings[1], started + 1) << run.output;
    expect_missing_ompl_report(lines, warnings[1]);
    const std::vector<std::string> rest(lines.begin() + static_cast<long>(warnings[1] + 5), lines.end());
    ASSERT_EQ(rest.size(), 5u) << run.output;
    EXPECT_EQ(rest[0], "probe: available=0");
    for (std::size_t k : {1u, 3u}) {
        EXPECT_TRUE(starts_with(rest[k], "probe: error=OMPL is not available. Please install OMPL to use the OMPLPlanner. "))
            << rest[k];
        const std::string releases = "https://github.com/ompl/ompl/releases";
        EXPECT_EQ(rest[k].substr(rest[k].size() - releases.size()), releases);
        EXPECT_TRUE(starts_with(rest[k + 1], "probe: cause=")) << rest[k + 1];
    }
#endif
}

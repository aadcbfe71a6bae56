// The global IK package's start-up in a fresh process: the first IK-registry lookup loads the
// solvers and probes the joint-space NLP solver; without it, three warnings once, the solver absent
// from the solver table and its configuration still offered.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

using namespace tarvelkin::test_support;

namespace {

// Runs the probe program as a child process and compares what it prints, because the start-up
// under test happens once per process and could already have happened in this one. Output before
// the probe's start line is dropped, so positions in the remaining list are fixed; the other lines
// are looked up by prefix. One test forces the NLP solver's absence and the other takes the build
// as it is, and both share the same checks for the absent case.
std::vector<std::string> lines_after_start(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "probe: started") started = true;
        if (started) lines.push_back(line);
    }
    return lines;
}

// rfind with position 0 matches at the start of the line only. Callers take the result with at(0),
// so a missing line throws and fails the test instead of reading past the end.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Written as the probe prints it, quotes and brackets included, since it is compared as text.
const std::string kThree = "['GlobalHybridIKSolver', 'GlobalClosedLoopIKSolver', 'GlobalPinkIKSolver']";

void expect_absent(const std::vector<std::string>& lines, const std::string& output) {
    const auto warnings = with_prefix(lines, "WARNING  ");
    // Guards the indexing below. ASSERT leaves only this helper, not the test that called it, and
    // it needs the void return type.
    ASSERT_EQ(warnings.size(), 3u) << output;
    EXPECT_EQ(warnings[0], "WARNING  Casadi dependencies not available, skipping Casadi IK solvers");
    EXPECT_NE(warnings[1].find("GlobalHybridIKSolver"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[2].find("apt-get install"), std::string::npos) << warnings[2];
    // All three come with the first lookup, before its answer, and never again.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[2], warnings[0]);
    EXPECT_EQ(lines[5].rfind("probe: solvers=", 0), 0u) << output;
    const std::string solvers = with_prefix(lines, "probe: solvers=").at(0);
    EXPECT_EQ(solvers.find("global_casadi_joint"), std::string::npos) << solvers;
    // Compares only the beginning, with the list left open, so solvers registered after these four
    // do not break the test.
    EXPECT_EQ(solvers.rfind("probe: solvers=['global_hybrid', 'global_closed_loop', 'global_pink', 'local_pink'", 0), 0u)
        << solvers;
    EXPECT_EQ(with_prefix(lines, "probe: public=").at(0), "probe: public=" + kThree);
    EXPECT_EQ(with_prefix(lines, "probe: casadi_config=").at(0), "probe: casadi_config=global_casadi_joint");
    const std::string error = with_prefix(lines, "probe: casadi_error=").at(0);
    EXPECT_EQ(error.rfind("probe: casadi_error=IK solver 'global_casadi_joint' is not registered. Available options: "
                          "['global_hybrid', 'global_closed_loop', 'global_pink'",
                          0),
              0u)
        << error;
}

}  // namespace

TEST(GlobalIKStartup, WithoutTheNLPSolverWarnsOnceAndLeavesItOut) {
    const ProcessResult run = run_process(probe_path("global_ik_probe"), {"--without-nlp"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto lines = lines_after_start(run.output);
    // Confirms that the option took effect before the absent case is checked.
    ASSERT_EQ(with_prefix(lines, "probe: component=").at(0), "probe: component=0");
    expect_absent(lines, run.output);
}

TEST(GlobalIKStartup, TheBuiltInNLPSolverIsFoundByTheSameProbe) {
    const ProcessResult run = run_process(probe_path("global_ik_probe"), {});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const auto lines = lines_after_start(run.output);
    // Whether the solver is there depends on the build, so either outcome is accepted, but each is
    // checked in full.
    if (with_prefix(lines, "probe: component=").at(0) == "probe: component=0") {
        expect_absent(lines, run.output);
        return;
    }
    EXPECT_TRUE(with_prefix(lines, "WARNING  ").empty()) << run.output;
    const std::string solvers = with_prefix(lines, "probe: solvers=").at(0);
    // Compares the tail of the line: the NLP solver must be the last entry in the table.
    EXPECT_EQ(solvers.substr(solvers.size() - std::string("'global_casadi_joint']").size()), "'global_casadi_joint']");
    // Cuts the closing bracket off the three-name list and appends the fourth name, so the first
    // three must keep their order.
    EXPECT_EQ(with_prefix(lines, "probe: public=").at(0),
              "probe: public=" + kThree.substr(0, kThree.size() - 1) + ", 'GlobalCasadiJointIKSolver']");
    EXPECT_EQ(with_prefix(lines, "probe: casadi=").at(0), "probe: casadi=GlobalCasadiJointIKSolver");
}

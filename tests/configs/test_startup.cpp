// Start-up decisions are fixed once per process, so each package layout runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>

#include "tarvelkin/tarvelkin.hpp"
#include "tests/support/subprocess.hpp"

using tarvelkin::test_support::probe_path;
using tarvelkin::test_support::run_process;

namespace {
// Runs the probe in a new process whose HALVORN_URDF_ROOT points at the given fixture package, so
// the choice made for one layout cannot leak into the next test.
tarvelkin::test_support::ProcessResult start_with_package(const std::string& fixture) {
    return run_process(probe_path("startup_probe"), {},
                       {{"HALVORN_URDF_ROOT", std::string(TARVELKIN_TEST_FIXTURES) + "/halvorn/" + fixture}});
}
// Moves on by one character after each hit, so overlapping matches count too. The log line is
// counted rather than just found, because a second copy would mean that start-up reported twice.
std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}
}  // namespace

TEST(StartUp, OnlyQuilo1) {
    const auto r = start_with_package("only_quilo_1");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("internal=0"), std::string::npos);
    EXPECT_NE(r.output.find("types=['quilo-1']"), std::string::npos);
    EXPECT_NE(r.output.find("motion_manager_entries=['quilo_1_motion_manager']"), std::string::npos);
    // The trailing newline pins the end of the list: a further type after quilo-1 would fail the
    // match.
    EXPECT_NE(r.output.find("rc1_error=Unsupported robot type: quilo-rc1. Must be one of: quilo-1\n"), std::string::npos);
    EXPECT_EQ(count(r.output, "Using internal version of tarvelkin"), 0u);
}

TEST(StartUp, Rc2WithoutRc1IsNotTheInternalVersion) {
    const auto r = start_with_package("quilo_1_and_rc2");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // The rc2 entry alone changes nothing: the version is not flagged as internal and rc2 is not
    // offered as a type.
    EXPECT_NE(r.output.find("internal=0"), std::string::npos);
    EXPECT_NE(r.output.find("types=['quilo-1']"), std::string::npos);
}

TEST(StartUp, AllThreeModels) {
    const auto r = start_with_package("all_three");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("internal=1"), std::string::npos);
    EXPECT_NE(r.output.find("types=['quilo-1', 'quilo-rc1', 'quilo-rc2']"), std::string::npos);
    // The entries list rc2 before rc1, while the types above list rc1 first; the two orders are
    // separate.
    EXPECT_NE(r.output.find("motion_manager_entries=['quilo_1_motion_manager', 'quilo_rc2_motion_manager', "
                            "'quilo_rc1_motion_manager']"),
              std::string::npos);
    EXPECT_NE(r.output.find("quilo_rc1/quilo.urdf\n"), std::string::npos);
    EXPECT_NE(r.output.find("quilo_rc2/quilo.collision_spheres.urdf\n"), std::string::npos);
    EXPECT_NE(r.output.find("rc1=made"), std::string::npos);
    EXPECT_EQ(count(r.output, "Using internal version of tarvelkin"), 1u);
}

TEST(StartUp, Rc1WithoutRc2FailsNamingTheMissingEntry) {
    const auto r = start_with_package("rc1_without_rc2");
    // With rc1 present, start-up also needs rc2. The probe must end with code 3 and name the
    // absent entry instead of falling back to quilo-1 alone.
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_NE(r.output.find("no entry 'quilo_rc2'"), std::string::npos) << r.output;
}

TEST(StartUp, PackageWithoutHumanoidTableFails) {
    const auto r = start_with_package("no_humanoid");
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_NE(r.output.find("robots.humanoid"), std::string::npos) << r.output;
}

// Start-up is reached through the holders every operation passes (the robot model record, the
// registries, the robot-type factory, the root values): whichever comes first, start-up has
// configured the sink and loaded the configuration package before the operation returns.
TEST(StartUp, TheFirstOperationOfAnyEntryRunsStartUpBeforeIt) {
    const std::string urdf = std::string(TARVELKIN_TEST_FIXTURES) + "/utils/arm_with_slider.urdf";
    // Each operation gets its own process, since in a shared one only the first would find
    // start-up still to do.
    for (const std::string operation : {"load_robot", "ik_solvers", "trajectory_processors", "robot_types", "cfg_path"}) {
        SCOPED_TRACE(operation);
        const auto r = run_process(probe_path("startup_probe"), {"first", operation, urdf},
                                   {{"HALVORN_URDF_ROOT", std::string(TARVELKIN_TEST_FIXTURES) + "/halvorn/all_three"}});
        ASSERT_EQ(r.exit_code, 0) << r.output;
        const auto internal = r.output.find("INFO     Using internal version of tarvelkin\n");
        const auto done = r.output.find("probe: done\n");
        // Both must be found before they are compared: npos is the largest value, so a missing
        // done line would pass the less-than check by itself.
        ASSERT_NE(internal, std::string::npos) << r.output;
        ASSERT_NE(done, std::string::npos) << r.output;
        EXPECT_LT(internal, done) << r.output;
        EXPECT_EQ(count(r.output, "Using internal version of tarvelkin"), 1u) << r.output;
        EXPECT_NE(r.output.find("probe: motion_manager_entries=['quilo_1_motion_manager', 'quilo_rc2_motion_manager', "
                                "'quilo_rc1_motion_manager']"),
                  std::string::npos)
            << r.output;
    }
}

TEST(StartUp, PathsAreBesideEachOther) {
    namespace fs = std::filesystem;
    // Kept as a reference, not a copy, because the last check compares addresses.
    const fs::path& lib = tarvelkin::LIB_PATH();
    EXPECT_TRUE(lib.is_absolute());
    EXPECT_EQ(lib.filename(), "tarvelkin");
    // For a library path ending in /lib/tarvelkin the configs are in /lib/configs.
    EXPECT_EQ(tarvelkin::CFG_PATH(), lib.parent_path() / "configs");
    EXPECT_EQ(&tarvelkin::LIB_PATH(), &lib);  // set once
}

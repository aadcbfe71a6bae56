/*
 * Checks three lookups by name: the robot type factory, which makes a new config per call; the IK
 * config registry, which hands out shared records; and the solver table, which is built from
 * component loaders and then kept. The solver tests run in a fixture that swaps loaders for fakes.
 * There the order is install, then reset the table, then look up, since a table built earlier
 * would still hold what the old loaders gave.
 */
#include <gtest/gtest.h>

#include <map>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tests/support/log_capture.hpp"

using namespace tarvelkin;

TEST(RobotTypeFactory, ReturnsFreshRecordsOfTheRequestedModel) {
    auto a = create_motion_manager_config("quilo-1");
    auto b = create_motion_manager_config("quilo-1");
    ASSERT_NE(dynamic_cast<Quilo1MotionManagerConfig*>(a.get()), nullptr);
    // Changing one record must not reach b, made before the change, or a record made after it;
    // both keep five active regions.
    a->joints_to_lock.active_groups.push_back(JointRegion::LEFT_ARM);
    EXPECT_EQ(b->joints_to_lock.active_groups.size(), 5u);
    EXPECT_EQ(create_motion_manager_config("quilo-1")->joints_to_lock.active_groups.size(), 5u);
}

TEST(RobotTypeFactory, RejectsNamesThatAreNotExact) {
    const std::string valid = is_internal_version() ? "quilo-1, quilo-rc1, quilo-rc2" : "quilo-1";
    for (const char* name : {"Quilo-1", " quilo-1", "quilo-1 ", "quilo_1", "quilo-rc3", ""}) {
        try {
            create_motion_manager_config(name);
            FAIL() << name;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported robot type: " + std::string(name) + ". Must be one of: " + valid);
        }
    }
}

TEST(IKConfigRegistry, SharedRecordsInFixedOrder) {
    auto first = get_ik_config("global_hybrid");
    auto second = get_ik_config("global_hybrid");
    EXPECT_EQ(first.get(), second.get());
    auto hybrid = std::dynamic_pointer_cast<GlobalHybridIKConfig>(first);
    ASSERT_NE(hybrid, nullptr);
    const int old = hybrid->num_samples;
    hybrid->num_samples = 3;
    EXPECT_EQ(std::dynamic_pointer_cast<GlobalHybridIKConfig>(get_ik_config("global_hybrid"))->num_samples, 3);
    // The registry's record outlives this test, so the old value is put back; otherwise later
    // tests in the process would read 3.
    hybrid->num_samples = old;

    for (const char* name : {"global_hybrid", "global_closed_loop", "global_pink", "local_pink", "global_casadi_joint"})
        EXPECT_EQ(get_ik_config(name)->solver_name, name);
    EXPECT_NE(std::dynamic_pointer_cast<GlobalCasadiJointIKConfig>(get_ik_config("global_casadi_joint")), nullptr);

    if (PLACO_AVAILABLE()) {
        // The local_placo record is also a LocalPinkIKConfig, so the cast does not tell it from
        // local_pink; the solver name does.
        auto placo = std::dynamic_pointer_cast<LocalPinkIKConfig>(get_ik_config("local_placo"));
        ASSERT_NE(placo, nullptr);
        EXPECT_EQ(placo->solver_name, "local_placo");
        EXPECT_EQ(placo->qp_solver, "quadprog");
    }
}

TEST(IKConfigRegistry, UnknownNamesListTheTable) {
    const std::string table = PLACO_AVAILABLE()
        ? "['global_hybrid', 'global_closed_loop', 'global_pink', 'local_pink', 'local_placo', 'global_casadi_joint']"
        : "['global_hybrid', 'global_closed_loop', 'global_pink', 'local_pink', 'global_casadi_joint']";
    for (const char* name : {"LOCAL_PINK", "pink", "placo"}) {
        try {
            get_ik_config(name);
            FAIL() << name;
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), "IK config '" + std::string(name) + "' is not registered. Available options: " + table);
        }
    }
}

namespace {
struct FakeSolverComponents : ::testing::Test {
    // Components are looked up again for each test; restore the real table afterwards.
    void TearDown() override {
        // The fakes can capture locals of the test body by reference, and those are gone by now.
        // The earlier loaders must therefore be back, and the table dropped, before another lookup
        // can run a loader.
        for (auto& [name, previous] : saved_)
            configs::detail::replace_ik_solver_component_for_testing(name, std::move(previous));
        configs::detail::reset_ik_solver_table_for_testing();
    }
    void install(const std::string& name, configs::detail::IKSolverLoader loader) {
        auto previous = configs::detail::replace_ik_solver_component_for_testing(name, std::move(loader));
        // Only the first loader replaced under a name is kept. A second install of the same name
        // gets back the earlier fake, which must not be restored as the real one.
        if (!saved_.count(name)) saved_.emplace(name, std::move(previous));
    }
    std::map<std::string, configs::detail::IKSolverLoader> saved_;
};
IKSolverClass fake(const std::string& name) { return IKSolverClass{name, nullptr}; }
}  // namespace

TEST_F(FakeSolverComponents, SolverTableOrderAndMissingOptionalBackEnd) {
    int loads = 0;
    // Installed in a different order from the one expected below, so the result shows that the
    // table sets the order itself.
    install("global_closed_loop", [&] { ++loads; return fake("GlobalClosedLoopIKSolver"); });
    install("global_hybrid", [&] { ++loads; return fake("GlobalHybridIKSolver"); });
    install("global_pink", [&] { ++loads; return fake("GlobalPinkIKSolver"); });
    // A missing CasADi only drops this name from the table, while the same error type from
    // global_closed_loop makes the lookup throw, as the next test shows.
    install("global_casadi_joint", []() -> IKSolverClass {
        throw MissingComponentError("CasADi is required for GlobalCasadiJointIKSolver but is not installed");
    });
    configs::detail::reset_ik_solver_table_for_testing();

    std::vector<std::string> expected = {"global_hybrid", "global_closed_loop", "global_pink"};
    // local_pink and local_placo keep their real loaders, so their presence depends on the build.
    if (configs::detail::has_ik_solver_component_for_testing("local_pink")) expected.push_back("local_pink");
    if (PLACO_AVAILABLE()) expected.push_back("local_placo");
    auto names = list_available_solvers();
    EXPECT_EQ(names, expected);
    names.push_back("mine");
    EXPECT_EQ(list_available_solvers(), expected);  // the caller's own list
    EXPECT_EQ(loads, 3);                            // built once
    EXPECT_FALSE(is_solver_available("global_casadi_joint"));
    EXPECT_EQ(get_ik_solver("global_hybrid").class_name, "GlobalHybridIKSolver");
    try {
        get_ik_solver("global_casadi_joint");
        FAIL();
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "IK solver 'global_casadi_joint' is not registered. Available options: " + py::list(expected));
    }
    // The config registry does not depend on the solver table: the record is there though its
    // solver is not.
    EXPECT_NE(get_ik_config("global_casadi_joint"), nullptr);
}

TEST_F(FakeSolverComponents, FailedBuildIsRetriedOnTheNextLookup) {
    bool fail = true;
    install("global_closed_loop", [&]() -> IKSolverClass {
        if (fail) throw MissingComponentError("nlopt missing");
        return fake("GlobalClosedLoopIKSolver");
    });
    configs::detail::reset_ik_solver_table_for_testing();
    EXPECT_THROW(is_solver_available("global_closed_loop"), MissingComponentError);
    fail = false;
    // No reset comes in between: the failed build left no table behind, so this lookup runs the
    // loader again.
    EXPECT_TRUE(is_solver_available("global_closed_loop"));
}

TEST_F(FakeSolverComponents, AvailableCasadiIsLast) {
    install("global_casadi_joint", [] { return fake("GlobalCasadiJointIKSolver"); });
    configs::detail::reset_ik_solver_table_for_testing();
    const auto names = list_available_solvers();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "global_casadi_joint");
}

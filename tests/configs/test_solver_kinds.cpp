// The kinds' rows against the registry built from them: the tables in the registry's order, a
// record's text by its own type, and every solver the registry builds carrying its kind.
#include <gtest/gtest.h>

#include <set>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin {
namespace {

std::vector<std::string> registry_names(const std::vector<SolverKind>& kinds) {
    std::vector<std::string> names;
    for (const SolverKind kind : kinds) names.emplace_back(kind->registry_name);
    return names;
}

TEST(SolverKinds, TheRegistrysTablesFollowTheRowsInTheirOrder) {
    const std::vector<std::string> in_order = {"global_hybrid", "global_closed_loop", "global_pink",
                                               "local_pink",    "local_placo",        "global_casadi_joint"};
    EXPECT_EQ(registry_names(solver_kinds()), in_order);
    // The loading order holds the same kinds; each name finds its own row.
    const std::vector<std::string> loaded = registry_names(solver_kinds_in_loading_order());
    EXPECT_EQ(std::set<std::string>(loaded.begin(), loaded.end()), std::set<std::string>(in_order.begin(), in_order.end()));
    for (const SolverKind kind : solver_kinds()) {
        SCOPED_TRACE(kind->registry_name);
        EXPECT_EQ(solver_kind(kind->registry_name), kind);
        EXPECT_EQ(get_ik_config(kind->registry_name)->solver_name, kind->registry_name);
    }
    EXPECT_FALSE(find_solver_kind("pink"));
    EXPECT_THROW(solver_kind("LOCAL_PINK"), AssertionError);

    // Every component and back-end is part of this build, so both tables hold every kind.
    ASSERT_TRUE(PLACO_AVAILABLE());
    ASSERT_TRUE(is_solver_available("global_casadi_joint"));
    EXPECT_EQ(list_available_solvers(), in_order);
    for (const SolverKind kind : solver_kinds()) EXPECT_EQ(get_ik_solver(kind->registry_name).class_name, kind->class_name);
}

// A record is written with the fields of its own type, also when that type derives from another
// kind's (the multi-start record is a local solver's record with more fields).
TEST(SolverKinds, ARecordsTextIsThatOfItsOwnType) {
    for (const SolverKind kind : solver_kinds()) {
        SCOPED_TRACE(kind->registry_name);
        const std::shared_ptr<IKConfig> record = kind->default_record();
        const std::optional<std::string> own = kind->record_text(*record);
        ASSERT_TRUE(own);
        EXPECT_EQ(ik_config_text(*record), *own);
    }
    EXPECT_EQ(ik_config_text(GlobalPinkIKConfig()), schema::record_text(GlobalPinkIKConfig()));
    EXPECT_EQ(ik_config_text(GlobalPinkIKConfig()).rfind("GlobalPinkIKConfig(solver_name='global_pink', ", 0), 0u);
    EXPECT_EQ(ik_config_text(LocalPinkIKConfig()).rfind("LocalPinkIKConfig(solver_name='local_pink', ", 0), 0u);
    // A caller's own record type takes the text of the kind's type it derives from.
    struct CallersHybridConfig : GlobalHybridIKConfig {};
    EXPECT_EQ(ik_config_text(CallersHybridConfig()), schema::record_text(GlobalHybridIKConfig()));
    EXPECT_EQ(ik_config_text(IKConfig("mine")), "IKConfig(solver_name='mine', target_frames=['L_ee', 'R_ee'])");
}

TEST(SolverKinds, EverySolverTheRegistryBuildsCarriesItsKind) {
    const RobotSetup setup = test_support::quilo_1_setup();
    for (const SolverKind kind : solver_kinds()) {
        SCOPED_TRACE(kind->registry_name);
        const IKSolverClass solver_class = get_ik_solver(kind->registry_name);
        std::shared_ptr<BaseIKSolver> solver;
        try {
            solver = solver_class.construct(setup.robot, get_ik_config(kind->registry_name), setup.qpos);
        } catch (const TypeError& e) {
            // Built from other arguments than the common ones.
            EXPECT_EQ(std::string(e.what()).rfind(kind->class_name, 0), 0u) << e.what();
            continue;
        } catch (const MissingComponentError& e) {
            // Offered without its back-end.
            EXPECT_NE(std::string(e.what()).find(kind->class_name), std::string::npos) << e.what();
            continue;
        }
        ASSERT_TRUE(solver);
        EXPECT_EQ(solver->kind(), kind);
    }
    // A solver made without the registry carries none.
    const BaseIKSolver own(setup.robot, get_ik_config("local_pink"), setup.qpos);
    EXPECT_FALSE(own.kind());
}

}  // namespace
}  // namespace tarvelkin

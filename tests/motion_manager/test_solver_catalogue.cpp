// The catalogue of solver kinds agrees with itself and with the IK registry: every name `ik`
// accepts parses to a kind whose registry entry exists, and a global kind's short type leads
// `global_ik` and the sampling planner's solver factory to that same kind.
#include <gtest/gtest.h>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/motion_manager/solver_catalogue.hpp"

namespace tarvelkin {
namespace {

const std::vector<SolverKind> kAllKinds = {SolverKind::local_pink,  SolverKind::local_placo,         SolverKind::global_hybrid,
                                           SolverKind::global_pink, SolverKind::global_casadi_joint, SolverKind::global_closed_loop};

TEST(SolverCatalogue, EveryKindIsARegisteredSolverReachedByItsNames) {
    struct Case {
        const char* type;
        const char* registry_name;
        bool local;
    };
    const std::vector<Case> cases = {
        {"auto", "local_pink", true},
        {"pink", "local_pink", true},
        {"placo", "local_placo", true},
        {"global_hybrid", "global_hybrid", false},
        {"hybrid", "global_hybrid", false},
        {"global_pink", "global_pink", false},
        {"global_pink_ik", "global_pink", false},
        {"global_casadi", "global_casadi_joint", false},
        {"global_casadi_joint", "global_casadi_joint", false},
        {"global_closed_loop", "global_closed_loop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::optional<IKSolverType> type = parse_ik_type(c.type);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->automatic, std::string(c.type) == "auto");
        EXPECT_EQ(solver_kind_record(type->kind).registry_name, std::string(c.registry_name));
        EXPECT_EQ(solver_kind_record(type->kind).local, c.local);
    }
    for (const char* outside : {"Pink", "closed_loop", "casadi", "local_pink", ""}) EXPECT_FALSE(parse_ik_type(outside)) << outside;

    for (const SolverKind kind : kAllKinds) {
        const SolverKindRecord& record = solver_kind_record(kind);
        SCOPED_TRACE(record.registry_name);
        EXPECT_EQ(record.kind, kind);
        // The NLP back-end's solver is registered only when the back-end is present.
        if (kind != SolverKind::global_casadi_joint) { EXPECT_TRUE(is_solver_available(record.registry_name)); }
        if (record.local) continue;
        // The short type of the planner's record and the name global_ik hands on lead back here.
        EXPECT_EQ(planner_solver_registry_name(record.planner_short_type), std::string(record.registry_name));
        const std::optional<IKSolverType> handed_on = parse_ik_type(record.global_ik_name);
        ASSERT_TRUE(handed_on);
        EXPECT_EQ(handed_on->kind, kind);
    }
    // Only the exact short types are recognised; anything else is the hybrid solver.
    for (const char* other : {"Hybrid", "", "rrtconnect", "global_pink"})
        EXPECT_EQ(planner_solver_registry_name(other), "global_hybrid") << other;
}

}  // namespace
}  // namespace tarvelkin

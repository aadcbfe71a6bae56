// The manager's solver types agree with the registry's kinds: every name `ik` accepts parses to a
// kind whose registry entry exists, a global kind's short type leads `global_ik` and the sampling
// planner's solver factory to that same kind, and the refusal of an unknown type lists the kinds.
// `ik` and `global_ik` take a solver the registry built for its kind, and a caller's own solver
// object, which carries no kind, for the kind its class name names.
#include <gtest/gtest.h>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/motion_manager/solver_types.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

using test_support::CallLog;
using test_support::LogCapture;
using test_support::message_of;
using test_support::RecordingSolverScript;
using test_support::ScopedSolverEntry;

// Class names that carry none of the kinds' words, and one that carries the whole-body solver's.
struct PlainTag {};
struct PlacoTag {};
using RecordingPlainIKSolver = test_support::RecordingIKSolver<PlainTag>;
using RecordingPlacoIKSolver = test_support::RecordingIKSolver<PlacoTag>;

TEST(SolverTypes, EveryKindIsARegisteredSolverReachedByItsNames) {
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
        EXPECT_EQ(type->kind->registry_name, std::string(c.registry_name));
        EXPECT_EQ(type->kind->local, c.local);
    }
    for (const char* outside : {"Pink", "closed_loop", "casadi", "local_pink", ""}) EXPECT_FALSE(parse_ik_type(outside)) << outside;

    for (const SolverKind kind : solver_kinds()) {
        SCOPED_TRACE(kind->registry_name);
        // The NLP back-end's solver is registered only when the back-end is present.
        if (kind->presence != SolverPresence::when_component_loads) { EXPECT_TRUE(is_solver_available(kind->registry_name)); }
        for (const char* name : kind->ik_names) {
            const std::optional<IKSolverType> parsed = parse_ik_type(name);
            ASSERT_TRUE(parsed) << name;
            EXPECT_EQ(parsed->kind, kind) << name;
        }
        if (kind->local) continue;
        // The short type of the planner's record and the name global_ik hands on lead back here.
        EXPECT_EQ(planner_solver_registry_name(kind->planner_short_type), std::string(kind->registry_name));
        const std::optional<IKSolverType> handed_on = parse_ik_type(kind->ik_names.front());
        ASSERT_TRUE(handed_on);
        EXPECT_EQ(handed_on->kind, kind);
    }
    // Only the exact short types are recognised; anything else is the hybrid solver.
    for (const char* other : {"Hybrid", "", "rrtconnect", "global_pink"})
        EXPECT_EQ(planner_solver_registry_name(other), "global_hybrid") << other;
}

TEST(SolverTypes, TheUnknownTypeRefusalListsEachKindOnceInIKsOrder) {
    EXPECT_EQ(unknown_ik_type_message("magic"),
              "Unknown IK solver type: magic. Available types: auto, pink, placo, global_hybrid, global_pink, "
              "global_casadi, global_closed_loop");
    const std::string message = unknown_ik_type_message("x");
    for (const SolverKind kind : solver_kinds()) {
        const std::string listed = std::string(", ") + kind->ik_names.front();
        const std::size_t at = message.find(listed);
        ASSERT_NE(at, std::string::npos) << kind->registry_name;
        EXPECT_EQ(message.find(listed, at + 1), std::string::npos) << kind->registry_name;
    }
}

// With a multi-start solver as the global one and a whole-body solver as the local one, each
// request for their kinds goes to them as they are, and only the whole-body solver is handed the
// iteration settings; a local solver of another kind is refused for "placo".
class HeldSolverKindsTest : public ::testing::Test {
protected:
    HeldSolverKindsTest() { script->tag = "held"; }
    template <typename Solver>
    std::shared_ptr<Solver> own(const std::string& registry_name) {
        return std::make_shared<Solver>(manager.pin_robot, get_ik_config(registry_name), manager.get_joint_pos(), script);
    }
    template <typename Solver>
    std::shared_ptr<Solver> built(const std::string& registry_name) {
        auto solver = get_ik_solver(registry_name).construct(manager.pin_robot, get_ik_config(registry_name), manager.get_joint_pos());
        return std::dynamic_pointer_cast<Solver>(solver);
    }
    // `to_global` and `to_local`: the last requests the held solvers received.
    void expect_held_solvers_serve_their_kinds(const IKRequest& to_global, const IKRequest& to_local) {
        const auto global = manager.global_ik_solver;
        const auto local = manager.local_ik_solver;
        script->calls->clear();
        {
            LogCapture capture;
            EXPECT_TRUE(manager.ik({.target_pose = goal, .type = "global_pink"}).joint_positions.contains("held"));
            EXPECT_TRUE(manager.global_ik({.target_pose = goal}).joint_positions.contains("held"));
            EXPECT_TRUE(manager.global_ik({.target_pose = goal, .type = "pink"}).joint_positions.contains("held"));
            EXPECT_FALSE(to_global.max_iterations);
            EXPECT_TRUE(manager.ik({.target_pose = goal, .type = "placo", .max_iterations = 7, .tolerance = 0.003})
                            .joint_positions.contains("held"));
            EXPECT_TRUE(capture.infos().empty());  // nothing built for a call
        }
        EXPECT_EQ(*script->calls, CallLog(4, "held.solve_ik"));
        EXPECT_EQ(to_local.max_iterations, 7);
        EXPECT_EQ(to_local.tolerance, 0.003);
        EXPECT_EQ(manager.global_ik_solver, global);
        EXPECT_EQ(manager.local_ik_solver, local);
    }

    MotionManager manager{test_support::robot_only_options()};
    std::shared_ptr<RecordingSolverScript> script = std::make_shared<RecordingSolverScript>();
    const PoseMatrixMap goal{{"L_ee", Eigen::MatrixXd::Identity(4, 4)}};
};

// The registry's solvers here are recordings whose class names name no kind: what they are comes
// from the kind the registry stamped on them.
TEST_F(HeldSolverKindsTest, ASolverTheRegistryBuiltIsTakenForItsKindWhateverItsClass) {
    const auto pink_entry = ScopedSolverEntry::install<RecordingPlainIKSolver>("global_pink", script);
    const auto placo_entry = ScopedSolverEntry::install<RecordingPlainIKSolver>("local_placo", script);
    const auto global = built<RecordingPlainIKSolver>("global_pink");
    const auto local = built<RecordingPlainIKSolver>("local_placo");
    ASSERT_TRUE(global && local);
    EXPECT_EQ(global->kind(), solver_kind("global_pink"));
    manager.global_ik_solver = global;
    manager.local_ik_solver = local;
    expect_held_solvers_serve_their_kinds(global->last_request, local->last_request);

    manager.local_ik_solver = built<RecordingPlainIKSolver>("global_pink");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik({.target_pose = goal, .type = "placo"}); }), "Placo IK solver not available");
}

TEST_F(HeldSolverKindsTest, ACallersOwnSolverIsTakenForTheKindItsClassNameNames) {
    const auto global = own<test_support::RecordingGlobalPinkIKSolver>("global_pink");
    const auto local = own<RecordingPlacoIKSolver>("local_placo");
    EXPECT_FALSE(global->kind());
    manager.global_ik_solver = global;
    manager.local_ik_solver = local;
    expect_held_solvers_serve_their_kinds(global->last_request, local->last_request);

    manager.local_ik_solver = own<RecordingPlainIKSolver>("local_placo");
    EXPECT_EQ(message_of<RuntimeError>([&] { manager.ik({.target_pose = goal, .type = "placo"}); }), "Placo IK solver not available");
}

}  // namespace
}  // namespace tarvelkin

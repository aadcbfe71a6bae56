// Bad input to the tasks on every robot model: NaN, unknown joints and frames, wrong sizes and
// maps. Each run fails with the library's error and leaves the shared manager as it was: its
// configuration, frame list and the objects in its fields.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/tasks/tasks.hpp"
#include "tests/tasks/task_test_support.hpp"

namespace tarvelkin {
namespace {

// Runs a table of bad calls against the move, box and escape tasks, for each robot model that is
// available. For a model, one manager is built, its arms are bent, and the five tasks are created
// around it; then a snapshot is taken, and every row has to throw with the expected text and leave
// the manager equal to that snapshot. As manager and tasks are shared by all rows of a model, a
// row that changes anything lasting would also spoil the rows after it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Snapshot {
    Eigen::VectorXd qpos;
    std::vector<std::string> target_frames;
    // Addresses of the manager's parts, compared and never dereferenced. They reveal an object
    // that was replaced, but not one changed in place.
    std::vector<const void*> objects;

    static Snapshot of(const MotionManager& m) {
        return {m.get_joint_pos(), m.target_frames,
                {m.pin_robot.get(), m.global_ik_solver.get(), m.local_ik_solver.get(), m.interpolation_planner.get(),
                 m.ompl_planner.get(), m.trajectory_generator.get(), m._joint_name_to_q_idx_dict.get()}};
    }
    bool operator==(const Snapshot&) const = default;
};

struct Tasks {
    std::shared_ptr<MotionManager> manager;
    std::unique_ptr<MoveToConfigurationTask> to_configuration;
    std::unique_ptr<MoveToPoseTask> to_pose;
    std::unique_ptr<MoveToRelativePoseTask> relative;
    std::unique_ptr<MoveBoxTask> box;
    std::unique_ptr<MoveOutOfSelfCollisionTask> escape;
};

struct BadRun {
    std::string label;
    // Receives the tasks when it is called, so the table holds no robot state and can be built
    // again for each model.
    std::function<void(Tasks&)> run;
    std::string message_part;
};

FramePoseMap hands(MotionManager& m) { return m.fk({"L_ee", "R_ee"}, std::nullopt, false); }

std::vector<BadRun> bad_runs() {
    // Captured by value in the lambdas, because they are called after this function has returned
    // and a reference would dangle.
    const MoveToPoseRunOptions quiet{.visualize_result = false};
    return {
        {"configuration goal with a NaN",
         [](Tasks& t) {
             // Starts from the current joint positions and spoils one entry, so the NaN is the
             // only thing wrong with the goal.
             JointMap goal = t.manager->get_joint_pos_dict();
             goal.at("L_arm_j2") = kNaN;
             t.to_configuration->run(goal, {.planner_type = "interpolation", .visualize_result = false});
         },
         "Motion planning failed: "},
        {"configuration goal naming an unknown joint",
         [](Tasks& t) { t.to_configuration->run({{"no_such_joint", 0.0}}, {.planner_type = "interpolation", .visualize_result = false}); },
         "no_such_joint"},
        {"configuration start naming an unknown joint",
         [](Tasks& t) {
             t.to_configuration->run(t.manager->get_joint_pos_dict(),
                                     {.start_configuration_dict = JointMap{{"no_such_joint", 0.0}}, .visualize_result = false});
         },
         ""},
        {"pose goal with a NaN",
         [quiet](Tasks& t) {
             FramePoseMap goal = hands(*t.manager);
             goal.at("R_ee").translation.y() = kNaN;
             t.to_pose->run(goal, quiet);
         },
         "R_ee"},
        {"pose goal of an unknown frame",
         [quiet](Tasks& t) {
             FramePoseMap goal = hands(*t.manager);
             // Reuses an existing pose, which leaves the frame name as the only fault.
             goal.insert_or_assign("no_such_frame", goal.at("L_ee"));
             t.to_pose->run(goal, quiet);
         },
         "Motion planning failed: "},
        {"empty pose goal", [quiet](Tasks& t) { t.to_pose->run({}, quiet); }, "Motion planning failed: "},
        {"relative change with a NaN",
         [quiet](Tasks& t) { t.relative->run({{"L_ee", RelativePoseChange{{0.0, kNaN, 0.0}, {0.0, 0.0, 0.0}}}}, quiet); }, "non-finite"},
        {"relative change of two values",
         [quiet](Tasks& t) { t.relative->run({{"L_ee", RelativePoseChange{{0.0, 0.01}, {0.0, 0.0, 0.0}}}}, quiet); },
         "Relative position must have 3 elements, got 2"},
        {"relative change of an unknown frame",
         [quiet](Tasks& t) { t.relative->run({{"no_such_frame", RelativePoseChange{{0.0, 0.0, 0.01}, {0.0, 0.0, 0.0}}}}, quiet); },
         "no_such_frame"},
        {"relative start naming an unknown joint",
         [](Tasks& t) {
             // The change itself is well formed, so the unknown joint in the start map is what has
             // to be refused.
             t.relative->run({{"L_ee", RelativePoseChange{{0.0, 0.0, 0.01}, {0.0, 0.0, 0.0}}}},
                             {.start_configuration_dict = JointMap{{"no_such_joint", 0.0}}, .visualize_result = false});
         },
         "no_such_joint"},
        {"box with a third frame",
         [](Tasks& t) {
             FramePoseMap grasp = hands(*t.manager);
             grasp.insert_or_assign("head_l1", grasp.at("L_ee"));
             t.box->run(grasp, hands(*t.manager), {.visualize_result = false});
         },
         ""},
        {"box offset of two values",
         [](Tasks& t) { t.box->run(hands(*t.manager), hands(*t.manager), {.lift_offset = {0.0, 0.1}, .visualize_result = false}); }, ""},
        {"box offset with a NaN",
         [](Tasks& t) { t.box->run(hands(*t.manager), hands(*t.manager), {.pre_place_offset = {0.0, kNaN, 0.1}, .visualize_result = false}); },
         "pre_place_offset"},
        {"escape line from a map missing a joint",
         [](Tasks& t) {
             JointMap start = t.manager->get_joint_pos_dict();
             // The line search demands the same joints in the map and in the model, so leaving out
             // one is enough.
             start.erase("L_arm_j1");
             t.escape->find_first_collision_free_configuration(start, t.manager->get_joint_pos_dict());
         },
         "All joint names in joint_dict must be in the robot model and vice versa"},
        {"escape measure of a short vector", [](Tasks& t) { t.escape->check_self_collision(Eigen::VectorXd::Zero(2)); }, ""},
        {"escape search with a NaN range",
         [](Tasks& t) {
             // range_size is a field of the shared task and not an argument of the call, so the
             // row must set it back itself.
             t.escape->range_size = kNaN;
             try {
                 t.escape->move_out_of_self_collision();
             } catch (...) {
                 t.escape->range_size = 0.3;
                 // Passes the original exception on, so the test loop still sees its text.
                 throw;
             }
         },
         "range_size"},
    };
}

TEST(TaskBadInput, EveryBadRunOnEveryModelFailsClearlyAndLeavesTheSharedManagerAsItWas) {
    ensure_started();
    std::vector<std::string> types = {"quilo-1"};
    // The other two models are added only in an internal version, so elsewhere the test covers
    // quilo-1 alone.
    if (is_internal_version()) types.insert(types.end(), {"quilo-rc1", "quilo-rc2"});
    for (const std::string& robot_type : types) {
        SCOPED_TRACE(robot_type);
        MotionManagerOptions options = test_support::quilo_1_task_options();
        options.robot_type = robot_type;
        // Names only the manager; the task pointers stay null until they are filled below, once
        // the arms are bent.
        Tasks tasks{.manager = std::make_shared<MotionManager>(options)};
        tasks.manager->set_joint_pos(test_support::bent_arms(*tasks.manager));
        tasks.to_configuration = std::make_unique<MoveToConfigurationTask>(
            MoveToConfigurationTaskOptions{.robot_type = robot_type, .visualize = false, .motion_manager = tasks.manager});
        tasks.to_pose = std::make_unique<MoveToPoseTask>(
            MoveToPoseTaskOptions{.robot_type = robot_type, .visualize = false, .motion_manager = tasks.manager});
        tasks.relative = std::make_unique<MoveToRelativePoseTask>(
            MoveToRelativePoseTaskOptions{.robot_type = robot_type, .visualize = false, .motion_manager = tasks.manager});
        tasks.box = std::make_unique<MoveBoxTask>(
            MoveBoxTaskOptions{.robot_type = robot_type, .motion_manager = tasks.manager, .visualize = false});
        tasks.escape = std::make_unique<MoveOutOfSelfCollisionTask>(
            MoveOutOfSelfCollisionTaskOptions{.robot_type = robot_type, .visualize = false, .motion_manager = tasks.manager});
        // Taken after the tasks are built, so whatever their constructors do to the manager is not
        // counted against the runs.
        const Snapshot before = Snapshot::of(*tasks.manager);
        for (const BadRun& bad : bad_runs()) {
            SCOPED_TRACE(bad.label);
            std::string message;
            bool thrown = false;
            try {
                bad.run(tasks);
            } catch (const std::exception& e) {
                thrown = true;
                message = e.what();
            }
            EXPECT_TRUE(thrown) << "the run succeeded";
            // When nothing was thrown the message is still empty, so a row that expects a text
            // fails here as well.
            EXPECT_NE(message.find(bad.message_part), std::string::npos) << message;
            const Snapshot after = Snapshot::of(*tasks.manager);
            // The comparison is exact, and a NaN that got into the configuration would fail it
            // too, because NaN is not equal even to itself.
            EXPECT_EQ(after.qpos, before.qpos);
            EXPECT_EQ(after.target_frames, before.target_frames);
            EXPECT_EQ(after.objects, before.objects);
        }
    }
}

}  // namespace
}  // namespace tarvelkin

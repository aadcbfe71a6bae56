// Golden defaults of every configuration record: field names, their order and their values.
#include <gtest/gtest.h>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/schema/config_store.hpp"
#include "tarvelkin/schema/record_text.hpp"
#include "tarvelkin/tarvelkin.hpp"

using namespace tarvelkin;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {
// The order of the override entries is part of the expected text, so reordering the defaults
// breaks the comparison just as a changed value does.
const char* kDamping =
    "IKDampingWeightsConfig(default=1e-12, override={'torso_j1': 30000.0, 'torso_j2': 30000.0, 'torso_j3': 30000.0, "
    "'R_arm_j2': 100.0, 'L_arm_j2': 100.0})";
// Adjacent literals are joined at compile time but a const char* cannot be, so the damping text
// stands here a second time and must be changed together with kDamping.
const char* kLocalPink =
    "LocalPinkIKConfig(solver_name='local_pink', target_frames=['L_ee', 'R_ee'], dt=0.02, avoid_self_collisions=True, "
    "collision_pairs=300, collision_margin=0.02, qp_solver='quadprog', safety_buffer=0.035, damping_weights="
    "IKDampingWeightsConfig(default=1e-12, override={'torso_j1': 30000.0, 'torso_j2': 30000.0, 'torso_j3': 30000.0, "
    "'R_arm_j2': 100.0, 'L_arm_j2': 100.0}))";
}  // namespace

TEST(ConfigRecords, IKRecordDefaults) {
    EXPECT_EQ(schema::record_text(IKDampingWeightsConfig{}), kDamping);
    EXPECT_EQ(schema::record_text(LocalPinkIKConfig{}), kLocalPink);
    // Each field is compared as a pair of name and text, in declaration order. Strings carry
    // quotes inside their text, and nested records appear as their full record text. The number
    // format is fixed too: 0.0001 stays decimal while 0.000001 is written 1e-06, and integers such
    // as 10 have no decimal point.
    EXPECT_EQ(schema::field_texts(GlobalPinkIKConfig{}),
              (Fields{{"solver_name", "'global_pink'"},
                      {"target_frames", "['L_ee', 'R_ee']"},
                      {"dt", "0.02"},
                      {"avoid_self_collisions", "True"},
                      {"collision_pairs", "300"},
                      {"collision_margin", "0.02"},
                      {"qp_solver", "'quadprog'"},
                      {"safety_buffer", "0.035"},
                      {"damping_weights", kDamping},
                      {"num_samples", "10"},
                      {"pose_error_threshold", "0.0001"},
                      {"max_iterations", "1000"},
                      {"convergence_threshold", "1e-06"},
                      {"local_pink_ik_config", kLocalPink}}));
    // collision_penalty is a floating-point field and prints as 1000000.0, whereas max_iterations
    // is an integer and prints as 100; changing a field's type would change the text.
    EXPECT_EQ(schema::record_text(GlobalHybridIKConfig{}),
              "GlobalHybridIKConfig(solver_name='global_hybrid', target_frames=['L_ee', 'R_ee'], "
              "collision_penalty=1000000.0, max_iterations=100, num_samples=20, pose_error_threshold=0.001, "
              "avoid_self_collisions=True, enable_parallel_optimization=True)");
    EXPECT_EQ(schema::record_text(GlobalClosedLoopIKConfig{}),
              "GlobalClosedLoopIKConfig(solver_name='global_closed_loop', target_frames=['L_ee', 'R_ee'], "
              "error_threshold=0.0001, max_iterations=1000, dt=0.1, damping_factor=0.1)");
    EXPECT_EQ(schema::record_text(GlobalCasadiJointIKConfig{}),
              "GlobalCasadiJointIKConfig(solver_name='global_casadi_joint', target_frames=['L_ee', 'R_ee'], "
              "collision_threshold=0.08, rot_weight=0.8, position_error_threshold=0.0001, "
              "orientation_error_threshold=0.08, max_iterations=10000, arm_penalty=0.01, torso_penalty=0.05, "
              "avoid_self_collisions=True)");
    // The base record takes its solver name from the caller and supplies only the target frames
    // itself.
    EXPECT_EQ(schema::record_text(IKConfig("x")), "IKConfig(solver_name='x', target_frames=['L_ee', 'R_ee'])");
}

TEST(ConfigRecords, PlannerAndTrajectoryRecordDefaults) {
    EXPECT_EQ(schema::record_text(InterpolationPlannerConfig{}),
              "InterpolationPlannerConfig(planner_name='interpolation', max_pos_interval=0.03, max_rot_interval=0.05)");
    // The planner name here is 'rrtconnect', not a form of the record's own name, so code that
    // selects by planner_name must use that string.
    EXPECT_EQ(schema::record_text(OMPLPlannerConfig{}),
              "OMPLPlannerConfig(planner_name='rrtconnect', global_ik_type='hybrid', distance_padding=0.0, "
              "planning_range=0.1, planning_time=10.0, avoid_self_collisions=True, simplify_solution=True, "
              "interpolate_path=True, max_attempts=10, longest_valid_segment_fraction=0.001)");
    EXPECT_EQ(schema::record_text(BasePlannerConfig("p")), "BasePlannerConfig(planner_name='p')");
    // Only the names are compared, as the texts of both nested records are checked in full just
    // above.
    EXPECT_EQ(schema::field_names(PlanningConfig{}),
              (std::vector<std::string>{"interpolation_planner_config", "ompl_planner_config"}));
    // duration is an optional without a value and prints as None, which differs from a duration of
    // 0.0.
    EXPECT_EQ(schema::record_text(ToppraTrajectoryConfig{}),
              "ToppraTrajectoryConfig(name='toppra_trajectory', duration=None, accel_time=0.4, verbose=True, "
              "joint_acc_limits=10.472)");
    EXPECT_EQ(schema::record_text(RuckigTrajectorySmoothingConfig{}),
              "RuckigTrajectorySmoothingConfig(name='ruckig_trajectory_smoothing', dt=0.01, safety_factor=2.0)");
    EXPECT_EQ(schema::record_text(GaussianTrajectorySmoothingConfig{}),
              "GaussianTrajectorySmoothingConfig(name='gaussian_trajectory_smoothing', sigma_time=0.1, "
              "control_frequency=250.0)");
}

TEST(ConfigRecords, MotionManagerRecordFieldsAndDefaults) {
    const MotionManagerConfig base;
    // This list is reused below as the beginning of the quilo-1 field list, so a field added to
    // the base record needs one change here.
    const std::vector<std::string> base_fields = {
        "target_frames",      "posture_task",        "initial_joint_configuration", "joints_to_lock",
        "global_ik_config",   "local_ik_config",     "trajectory_config",           "trajectory_smoother_config",
        "interpolation_planner_config", "ompl_planner_config", "visualizer_type"};
    EXPECT_EQ(schema::field_names(base), base_fields);
    EXPECT_EQ(base.target_frames, (std::vector<std::string>{"L_ee", "R_ee"}));
    EXPECT_TRUE(base.posture_task);
    EXPECT_TRUE(base.initial_joint_configuration.empty());
    // The base record locks nothing, whereas the quilo-1 record names 34 joints to lock by
    // default.
    EXPECT_TRUE(base.joints_to_lock.get_joints_to_lock().empty());
    EXPECT_EQ(base.visualizer_type, "viser");
    // The base record has no URDF path to offer; the two path fields come only with the robot's
    // own record.
    EXPECT_FALSE(base.robot_urdf_path().has_value());

    const Quilo1MotionManagerConfig quilo;
    // Fields of the derived record follow all inherited ones, so the paths are appended and not
    // sorted in.
    auto fields = base_fields;
    fields.push_back("urdf_path");
    fields.push_back("srdf_path");
    EXPECT_EQ(schema::field_names(quilo), fields);
    // The text keeps the sign of zero: L_arm_j2 prints as -0.0 while its neighbours print as 0.0.
    EXPECT_EQ(schema::value_text(quilo.initial_joint_configuration),
              "{'left_arm': {'L_arm_j1': 0.064, 'L_arm_j2': -0.0, 'L_arm_j3': 0.0, 'L_arm_j4': 0.0, 'L_arm_j5': 0.0, "
              "'L_arm_j6': 0.0, 'L_arm_j7': 0.0}, 'right_arm': {'R_arm_j1': -0.064, 'R_arm_j2': 0.0, 'R_arm_j3': 0.0, "
              "'R_arm_j4': 0.0, 'R_arm_j5': 0.0, 'R_arm_j6': 0.0, 'R_arm_j7': 0.0}, 'torso': {'torso_j1': 0.0, "
              "'torso_j2': 0.0, 'torso_j3': 0.0}}");
    // As a number -0.0 equals 0.0, so this check holds for either sign and only the text above
    // tells them apart.
    EXPECT_EQ(quilo.initial_joint_configuration.at("left_arm").at("L_arm_j2"), 0.0);
    // Only the last parts of the paths are compared, which keeps the test independent of where the
    // robot files are installed.
    EXPECT_EQ(quilo.urdf_path.filename(), "quilo.collision_spheres.urdf");
    EXPECT_EQ(quilo.srdf_path.filename(), "quilo.srdf");
    EXPECT_EQ(quilo.urdf_path.parent_path().filename(), "quilo_1");
    EXPECT_EQ(schema::record_text(quilo.local_ik_config), kLocalPink);
}

TEST(ConfigRecords, InternalModelInitialConfigurations) {
    // Some right arm values are the left ones negated: joint 2 goes from -0.3 to 0.3 and joint 5
    // from 1.271 to -1.271. Joint 4 is -1.556 on both sides, so the arms cannot be derived by
    // flipping every sign.
    EXPECT_EQ(schema::value_text(quilo_rc2_initial_joint_configuration()),
              "{'left_arm': {'L_arm_j1': 0.064, 'L_arm_j2': -0.3, 'L_arm_j3': 0.0, 'L_arm_j4': -1.556, "
              "'L_arm_j5': 1.271, 'L_arm_j6': 0.0, 'L_arm_j7': 0.0}, 'right_arm': {'R_arm_j1': -0.064, "
              "'R_arm_j2': 0.3, 'R_arm_j3': 0.0, 'R_arm_j4': -1.556, 'R_arm_j5': -1.271, 'R_arm_j6': 0.0, "
              "'R_arm_j7': 0.0}, 'torso': {'torso_j1': 0.0, 'torso_j2': 0.0, 'torso_j3': 0.0}}");
    const std::string rc1 = schema::value_text(quilo_rc1_initial_joint_configuration());
    // The search matches the beginning of longer numbers too. It therefore rules out a negative
    // zero and also a value such as -0.064, which the other two models have in their right arm.
    EXPECT_EQ(rc1.find("-0.0"), std::string::npos);
    EXPECT_EQ(quilo_rc1_initial_joint_configuration().at("right_arm").size(), 7u);
}

TEST(ConfigRecords, ContainersAndNestedRecordsAreFreshPerRecord) {
    // Every kind of member is changed in the first record before the second one is created. A
    // default held in shared storage would then show the change in b.
    Quilo1MotionManagerConfig a;
    a.target_frames.push_back("head_l1");
    a.local_ik_config.dt = 0.5;
    // This adds a sixth key to the overrides, which start with three torso and two arm joints; b
    // must still count five.
    a.local_ik_config.damping_weights.override["L_arm_j3"] = 1.0;
    // Here an existing key is overwritten, so the leak would show in the value and not in the
    // size.
    a.initial_joint_configuration.at("left_arm")["L_arm_j1"] = 1.0;
    a.joints_to_lock.active_groups.push_back(JointRegion::LEFT_ARM);
    a.ompl_planner_config.planning_time = 1.0;
    a.trajectory_config.duration = 3.0;
    const Quilo1MotionManagerConfig b;
    EXPECT_EQ(b.target_frames.size(), 2u);
    EXPECT_EQ(b.local_ik_config.dt, 0.02);
    EXPECT_EQ(b.local_ik_config.damping_weights.override.size(), 5u);
    EXPECT_EQ(b.initial_joint_configuration.at("left_arm").at("L_arm_j1"), 0.064);
    // The changed active_groups of a must not alter the set that b computes from its own groups.
    EXPECT_EQ(b.joints_to_lock.get_joints_to_lock().size(), 34u);
    EXPECT_EQ(b.ompl_planner_config.planning_time, 10.0);
    EXPECT_FALSE(b.trajectory_config.duration.has_value());
    // The paths are the one thing expected to be equal, as nothing above changed them.
    EXPECT_EQ(a.urdf_path, b.urdf_path);

    // The global record and the local record nested in it have fields of the same names, but
    // setting the outer ones does not pass the values on. Code that wants the same dt or damping
    // in both has to set both.
    GlobalPinkIKConfig outer;
    outer.dt = 1.0;
    outer.avoid_self_collisions = false;
    outer.damping_weights.default_ = 5.0;
    EXPECT_EQ(outer.local_pink_ik_config.dt, 0.02);
    EXPECT_TRUE(outer.local_pink_ik_config.avoid_self_collisions);
    EXPECT_EQ(outer.local_pink_ik_config.damping_weights.default_, 1e-12);
    // The nested record also keeps its own solver name and does not take 'global_pink' from the
    // record around it.
    EXPECT_EQ(outer.local_pink_ik_config.solver_name, "local_pink");

    // Both records exist before the change here, so this also covers two live objects sharing a
    // nested record.
    PlanningConfig p1, p2;
    p1.ompl_planner_config.planning_time = 2.0;
    EXPECT_EQ(p2.ompl_planner_config.planning_time, 10.0);

    GlobalClosedLoopIKConfig closed;
    // dt and damping_factor both default to 0.1, but neither follows the other: after dt becomes
    // 0.3 the damping factor is unchanged.
    closed.dt = 0.3;
    EXPECT_EQ(closed.damping_factor, 0.1);
}

TEST(ConfigRecords, SchemaStoreEntriesInGroupsAndOrder) {
    // The library is started before the store is first read, so the test does not depend on
    // another test having done so.
    ensure_started();
    const auto& cs = schema::ConfigStore::instance();
    // The vectors are compared element by element, so the order of the entries counts as well as
    // their names.
    EXPECT_EQ(cs.names_in_group(std::string("ik")),
              (std::vector<std::string>{"global_pink_ik", "global_hybrid_ik", "local_pink_ik", "global_closed_loop_ik",
                                        "global_casadi_joint_ik"}));
    EXPECT_EQ(cs.names_in_group(std::string("trajectory")),
              (std::vector<std::string>{"toppra_trajectory", "ruckig_trajectory_smoothing",
                                        "gaussian_trajectory_smoothing"}));
    // Passing nullopt asks for the entries that belong to no group, not for the entries of all
    // groups.
    EXPECT_EQ(cs.names_in_group(std::nullopt),
              (std::vector<std::string>{"interpolation_planner", "ompl_planner", "planning", "base_motion_manager"}));
    const auto groups = cs.names_in_group(std::string("motion_manager"));
    // front() on an empty vector is undefined, hence the ASSERT. Only the first name is checked,
    // so further robot models may follow it.
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front(), "quilo_1_motion_manager");
    const auto* entry = cs.find("local_pink_ik", std::string("ik"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->node.type_name, "LocalPinkIKConfig");
    // Index 6 is the seventh field, after solver_name, target_frames, dt, avoid_self_collisions,
    // collision_pairs and collision_margin, so inserting a field before it breaks this line.
    EXPECT_EQ(entry->node.fields.at(6), (std::pair<std::string, std::string>{"qp_solver", "'quadprog'"}));
    // Entries are found by their entry name, and the base record has none in this group; the
    // lookup answers with a null pointer, which callers have to test.
    EXPECT_EQ(cs.find("IKConfig", std::string("ik")), nullptr);
}

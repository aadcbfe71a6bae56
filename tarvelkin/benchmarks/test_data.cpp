/*
 * Fills a set of fixed joint configurations and IK targets when the object is constructed and
 * hands out copies of them afterwards. The robot type selects one table of numbers, and fill
 * expands it into the public members, deriving the right arm from the left. The waypoint matrix is
 * assembled on request by looking up each name of benchmark_joint_order in the stored
 * configurations, so the names built there and in mirrored_config have to agree.
 */
#include "tarvelkin/benchmarks/test_data.hpp"

namespace tarvelkin::benchmarks {
namespace {

// Left-arm joints 1..7 and torso joints 1..3; the right arm mirrors the left with joints 1, 2, 3
// and 5 negated.
JointMap mirrored_config(const std::array<double, 7>& left_arm, const std::array<double, 3>& torso) {
    // With quilo-1's arm1 the left values 0.2, 0.1, 0, -0.5, 0, 0.1, 0 give -0.2, -0.1, 0, -0.5,
    // 0, 0.1, 0 on the right.
    static constexpr std::array<double, 7> kMirror = {-1.0, -1.0, -1.0, 1.0, -1.0, 1.0, 1.0};
    JointMap config;
    for (std::size_t i = 0; i < 7; ++i) config.insert_or_assign("L_arm_j" + std::to_string(i + 1), left_arm[i]);
    // Zero is handled apart because -1.0 * 0.0 would give -0.0, which prints differently.
    for (std::size_t i = 0; i < 7; ++i)
        config.insert_or_assign("R_arm_j" + std::to_string(i + 1), left_arm[i] == 0.0 ? 0.0 : kMirror[i] * left_arm[i]);
    for (std::size_t i = 0; i < 3; ++i) config.insert_or_assign("torso_j" + std::to_string(i + 1), torso[i]);
    return config;
}

// The numbers that differ between models. Right arm angles are absent because they are mirrored,
// but right-hand targets are written out, so a change to a left target needs its y-negated twin
// changed by hand.
struct ModelTables {
    std::array<double, 7> arm1, arm2;
    std::array<double, 3> torso1, torso2;
    std::array<double, 3> local_left, local_right, global_left, global_right;
};

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid.
// Columns 0..6 are the left arm, 7..13 the right arm and 14..16 the torso.
const std::vector<std::string>& benchmark_joint_order() {
    static const std::vector<std::string> order = [] {
        std::vector<std::string> names;
        for (const char* side : {"L_arm_j", "R_arm_j"})
            for (int i = 1; i <= 7; ++i) names.push_back(side + std::to_string(i));
        for (int i = 1; i <= 3; ++i) names.push_back("torso_j" + std::to_string(i));
        return names;
    }();
    return order;
}

// The parameter has been moved from by the time the body runs, so the set-up reads the member. An
// unknown name is kept there as given although the quilo-1 numbers are used.
BenchmarkTestData::BenchmarkTestData(std::string robot_type_) : robot_type(std::move(robot_type_)) {
    _initialize_test_data();
}

// An unknown name is no error here, whereas create_motion_manager_config raises for one.
void BenchmarkTestData::_initialize_test_data() {
    if (robot_type == "quilo-1") {
        _initialize_quilo1_data();
    } else if (robot_type == "quilo-rc1") {
        _initialize_quilo_rc1_data();
    } else if (robot_type == "quilo-rc2") {
        _initialize_quilo_rc2_data();
    } else {
        _initialize_quilo1_data();
    }
}

namespace {
void fill(BenchmarkTestData& data, const ModelTables& t) {
    // The empty braces zero every angle, so configuration 0 is the all-zero pose.
    data.test_joint_configs = {mirrored_config({}, {}), mirrored_config(t.arm1, t.torso1), mirrored_config(t.arm2, t.torso2)};
    data.local_ik_targets = Vector3Map{{"L_ee", t.local_left}, {"R_ee", t.local_right}};
    data.global_ik_position_targets = Vector3Map{{"L_ee", t.global_left}, {"R_ee", t.global_right}};
    // Both targets ask for the identity rotation, with w first.
    data.global_ik_rotation_targets = QuaternionMap{{"L_ee", {1.0, 0.0, 0.0, 0.0}}, {"R_ee", {1.0, 0.0, 0.0, 0.0}}};
}
}  // namespace

void BenchmarkTestData::_initialize_quilo1_data() {
    // As in the other two tables, torso1 is zero, so configuration 1 bends only the arms, while
    // configuration 2 bends them further and moves the torso too.
    fill(*this, ModelTables{.arm1 = {0.2, 0.1, 0.0, -0.5, 0.0, 0.1, 0.0},
                            .arm2 = {0.5, 0.3, 0.2, -1.0, 0.1, 0.2, 0.0},
                            .torso1 = {0.0, 0.0, 0.0},
                            .torso2 = {0.1, 0.0, 0.05},
                            .local_left = {0.05, 0.02, 0.03},
                            .local_right = {0.05, -0.02, 0.03},
                            .global_left = {0.4, 0.25, 1.0},
                            .global_right = {0.4, -0.25, 1.0}});
}

void BenchmarkTestData::_initialize_quilo_rc1_data() {
    fill(*this, ModelTables{.arm1 = {0.3, 0.2, 0.1, -0.6, 0.0, 0.1, 0.0},
                            .arm2 = {0.6, 0.4, 0.3, -1.2, 0.2, 0.3, 0.0},
                            .torso1 = {0.0, 0.0, 0.0},
                            .torso2 = {0.15, 0.0, 0.1},
                            .local_left = {0.04, 0.02, 0.025},
                            .local_right = {0.04, -0.02, 0.025},
                            .global_left = {0.45, 0.3, 0.95},
                            .global_right = {0.45, -0.3, 0.95}});
}

void BenchmarkTestData::_initialize_quilo_rc2_data() {
    fill(*this, ModelTables{.arm1 = {0.25, 0.15, 0.05, -0.55, 0.0, 0.1, 0.0},
                            .arm2 = {0.55, 0.35, 0.25, -1.1, 0.15, 0.25, 0.0},
                            .torso1 = {0.0, 0.0, 0.0},
                            .torso2 = {0.12, 0.0, 0.08},
                            .local_left = {0.045, 0.025, 0.028},
                            .local_right = {0.045, -0.025, 0.028},
                            .global_left = {0.42, 0.28, 0.98},
                            .global_right = {0.42, -0.28, 0.98}});
}

JointMap BenchmarkTestData::get_test_joint_config(int index) const {
    if (index >= 0 && static_cast<std::size_t>(index) < test_joint_configs.size()) return test_joint_configs[static_cast<std::size_t>(index)];
    // at() raises std::out_of_range if a caller has emptied the public vector.
    return test_joint_configs.at(0);
}

Vector3Map BenchmarkTestData::get_local_ik_targets() const { return local_ik_targets; }

std::pair<Vector3Map, QuaternionMap> BenchmarkTestData::get_global_ik_targets() const {
    return {global_ik_position_targets, global_ik_rotation_targets};
}

Eigen::MatrixXd BenchmarkTestData::get_test_waypoints() const {
    const auto& order = benchmark_joint_order();
    // Starting from zeros gives a joint missing from a configuration its 0.0. As constructed, the
    // matrix is 3 by 17; for quilo-1, row 1, column 3 holds L_arm_j4, -0.5.
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(test_joint_configs.size()), static_cast<Eigen::Index>(order.size()));
    for (std::size_t r = 0; r < test_joint_configs.size(); ++r)
        for (std::size_t c = 0; c < order.size(); ++c)
            if (const double* value = test_joint_configs[r].find(order[c])) rows(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = *value;
    return rows;
}

}  // namespace tarvelkin::benchmarks

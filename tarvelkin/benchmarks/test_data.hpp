// The fixed inputs of the benchmark tests for one robot model: three arm-and-torso joint
// configurations, relative end-effector offsets for the local IK test and absolute end-effector
// targets for the global IK tests. Every accessor hands out a copy, so callers cannot change
// what later runs measure.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"

namespace tarvelkin::benchmarks {

// Frame name -> a small fixed-size vector ("L_ee" first, "R_ee" second).
using Vector3Map = OrderedMap<std::string, std::array<double, 3>>;
using QuaternionMap = OrderedMap<std::string, std::array<double, 4>>;  // [w, x, y, z]

// The arm and torso joints in the column order of the test waypoint arrays.
const std::vector<std::string>& benchmark_joint_order();

class BenchmarkTestData {
public:
    // Any robot type other than the three model names gets the quilo-1 tables.
    explicit BenchmarkTestData(std::string robot_type);

    // Configuration `index` for 0 <= index < 3, configuration 0 for every other index.
    JointMap get_test_joint_config(int index) const;
    Vector3Map get_local_ik_targets() const;
    // (positions, rotations)
    std::pair<Vector3Map, QuaternionMap> get_global_ik_targets() const;
    // One row per configuration in benchmark_joint_order(); 0.0 for a joint it does not name.
    Eigen::MatrixXd get_test_waypoints() const;

    std::string robot_type;
    std::vector<JointMap> test_joint_configs;
    Vector3Map local_ik_targets;
    Vector3Map global_ik_position_targets;
    QuaternionMap global_ik_rotation_targets;

private:
    void _initialize_test_data();
    void _initialize_quilo1_data();
    void _initialize_quilo_rc1_data();
    void _initialize_quilo_rc2_data();
};

}  // namespace tarvelkin::benchmarks

// The benchmark tests and the machinery that repeats and times them. A group runner hands each of
// its tests to _run_test, which calls it `iterations` times and records per iteration the
// duration of the test's core operation (or of the whole call when the test measured none) and
// its success flag. Every test guards its own body: an ordinary error makes it return false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/benchmarks/test_data.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"
#include "tarvelkin/smooth_trajectory/base_trajectory.hpp"

namespace tarvelkin::benchmarks {

class GroupProgress;

// One test's record: a time in seconds (infinity for an iteration that raised) and a flag per
// iteration, and the configured iteration count.
struct TestRecord {
    std::vector<double> times;
    std::vector<bool> successes;
    int iterations = 0;
};

// Test name -> record, in the order the tests ran.
using GroupResults = OrderedMap<std::string, TestRecord>;

class BenchmarkSuite {
public:
    BenchmarkSuite(std::shared_ptr<MotionManager> motion_manager, int iterations = 2, bool verbose = false);

    // The five groups in their default order.
    static const std::vector<std::string>& group_names();
    static bool has_group(const std::string& group);
    // The group runner "run_" + group; InvalidArgumentError for a name without one.
    GroupResults run_group(const std::string& group);
    // How many tests the group's runner will run (for a progress display).
    std::size_t planned_test_count(const std::string& group) const;

    GroupResults run_basic();
    GroupResults run_ik();
    GroupResults run_global_ik();
    GroupResults run_plan();
    GroupResults run_smooth_trajectory();

    TestRecord _run_test(const std::string& test_name, const std::function<bool()>& test_func);
    bool _has_global_ik_solver(const std::string& ik_type) const;

    bool _test_forward_kinematics();
    bool _test_collision_checking();
    bool _test_local_ik(const std::string& ik_type);
    bool _test_global_ik(const std::string& ik_type);
    bool _test_planning(const std::string& planner_type);
    bool _test_trajectory_smoothing(const std::string& method);

    // The smoothing test's judgement of one processor result against the waypoint array it was
    // given: the "positions" checks and the four quality checks with their lines.
    bool _judge_trajectory(const std::string& method, const Eigen::MatrixXd& waypoints, const TimedTrajectory& trajectory) const;
    // One row per waypoint in the model's joint order; 0.0 for a joint a waypoint does not name.
    Eigen::MatrixXd _waypoint_array(const std::vector<JointMap>& waypoints) const;

    std::shared_ptr<MotionManager> mm;
    int iterations;
    bool verbose;
    BenchmarkTestData test_data;
    std::optional<double> last_core_operation_time;
    double POSITION_ERROR_THRESHOLD = 0.05;  // m
    double CONFIG_ERROR_THRESHOLD = 0.1;     // joint-space norm, rad

    // The runner's progress display, when set: told of every finished iteration; the tests'
    // lines are printed through it.
    GroupProgress* progress = nullptr;

private:
    // One of the tests' lines, on standard output (through the progress display when there is one).
    void say(const std::string& line) const;
};

}  // namespace tarvelkin::benchmarks

/*
 * Times motion manager operations and judges their results, turning a group name into a map of
 * test records. run_group picks a runner, the runner wraps its tests in lambdas for _run_test, and
 * a test hands its measured span back through last_core_operation_time, not through its return
 * value. The tests share one manager and some of them set its joint positions, so a test may start
 * from the configuration an earlier one left. Drive a suite from one thread: neither the shared
 * time nor the robot state is guarded here.
 */
#include "tarvelkin/benchmarks/benchmark_suite.hpp"

#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>

#include "tarvelkin/benchmarks/interrupt.hpp"
#include "tarvelkin/benchmarks/group_progress.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin::benchmarks {
namespace {

using Clock = std::chrono::steady_clock;

// Both points come from the steady clock, so a change of the system time during a test cannot bend
// a duration. A span of 1500 ms gives 1.5.
double seconds_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// Text for the forward kinematics failure line. It holds translations only, so a wrong rotation
// does not show in it.
std::string pose_map_text(const FramePoseMap& poses) {
    std::string text = "{";
    bool first = true;
    for (const auto& [name, pose] : poses) {
        if (!first) text += ", ";
        first = false;
        text += py::quote(name) + ": " +
                py::list(std::vector<double>{pose.translation.x(), pose.translation.y(), pose.translation.z()});
    }
    return text + "}";
}

// N is deduced from the argument, which lets one helper convert both the position and the rotation
// targets of the IK tests.
template <std::size_t N>
OptionalArrayMap to_array_map(const OrderedMap<std::string, std::array<double, N>>& values) {
    OptionalArrayMap out;
    for (const auto& [name, v] : values) out.insert_or_assign(name, NDArray(std::vector<double>(v.begin(), v.end())));
    return out;
}

}  // namespace

// test_data is built from mm, so mm has to stay declared before it in the class. The initialisers
// run before the null check in the body, hence the fallback to an empty robot type: without it a
// null manager would be dereferenced before the exception could be thrown.
BenchmarkSuite::BenchmarkSuite(std::shared_ptr<MotionManager> motion_manager, int iterations_, bool verbose_)
    : mm(std::move(motion_manager)), iterations(iterations_), verbose(verbose_), test_data(mm ? mm->robot_type : std::string()) {
    if (!mm) throw InvalidArgumentError("BenchmarkSuite needs a motion manager");
}

// run_group and planned_test_count spell these names out again, and so does the error text; a new
// group has to be added in all of these places. The list is built on the first call and the
// returned reference stays valid afterwards.
const std::vector<std::string>& BenchmarkSuite::group_names() {
    static const std::vector<std::string> names = {"basic", "ik", "global_ik", "plan", "smooth_trajectory"};
    return names;
}

bool BenchmarkSuite::has_group(const std::string& group) {
    for (const auto& name : group_names())
        if (name == group) return true;
    return false;
}

GroupResults BenchmarkSuite::run_group(const std::string& group) {
    if (group == "basic") return run_basic();
    if (group == "ik") return run_ik();
    if (group == "global_ik") return run_global_ik();
    if (group == "plan") return run_plan();
    if (group == "smooth_trajectory") return run_smooth_trajectory();
    throw InvalidArgumentError("Unknown benchmark group: " + group + ". Must be one of: basic, ik, global_ik, plan, smooth_trajectory");
}

// The counts are kept by hand and must match the number of _run_test calls in the runners, or a
// progress total based on them is off. With 2 iterations smooth_trajectory reports 3 * 2 = 6
// finished iterations. A name without a runner counts as 0 here, while run_group throws for it.
std::size_t BenchmarkSuite::planned_test_count(const std::string& group) const {
    if (group == "basic" || group == "plan") return 2;
    if (group == "ik") return 1;
    if (group == "smooth_trajectory") return 3;
    if (group == "global_ik") return _has_global_ik_solver("hybrid") ? 3 : 0;
    return 0;
}

// The tests' lines go straight to standard output, flushed so they interleave with the console.
void BenchmarkSuite::say(const std::string& line) const {
    // The suite never deletes the display, so whoever sets the pointer must keep the object alive
    // while tests run and clear the pointer before destroying it.
    if (progress) {
        progress->print_line(line);
    } else {
        std::cout << line << std::endl;
    }
}

// Adds exactly one time and one flag per completed iteration, so times[i] and successes[i] belong
// together. With an iteration count of zero or less the loop is skipped and both lists stay empty.
TestRecord BenchmarkSuite::_run_test(const std::string& test_name, const std::function<bool()>& test_func) {
    TestRecord record;
    record.iterations = iterations;
    for (int i = 0; i < iterations; ++i) {
        check_interrupt();
        if (verbose) say("  Running " + test_name + " iteration " + std::to_string(i + 1) + "/" + std::to_string(iterations));
        try {
            // Without the reset, a test that returns before measuring would be credited with the
            // previous iteration's time.
            last_core_operation_time.reset();
            const auto start = Clock::now();
            const bool success = test_func();
            const auto end = Clock::now();
            // A Ctrl+C during the call ends the run here, also in the last iteration of the last test.
            check_interrupt();
            // A test that fails early still gets a finite time, that of its whole call. If
            // planning takes 2 s and the smoothing test then gives up, 2 s is recorded with a
            // false flag.
            record.times.push_back(last_core_operation_time ? *last_core_operation_time : seconds_between(start, end));
            record.successes.push_back(success);
        } catch (const std::exception& e) {
            if (verbose) say("    Error in " + test_name + ": " + e.what());
            // Reached when an exception leaves test_func. The tests turn ordinary errors into
            // false themselves, so infinity marks a different case from a plain failed test.
            record.times.push_back(std::numeric_limits<double>::infinity());
            record.successes.push_back(false);
        }
        // Placed after the handler so that failed iterations advance the display too; otherwise it
        // would stop short of its total.
        if (progress) progress->iteration_done();
    }
    return record;
}

// The answer is the same for each type, since the manager holds one global solver pointer. An
// exception while reading it counts as having no solver.
bool BenchmarkSuite::_has_global_ik_solver(const std::string& /*ik_type*/) const {
    try {
        return mm->global_ik_solver != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

GroupResults BenchmarkSuite::run_basic() {
    GroupResults results;
    results.insert_or_assign("forward_kinematics", _run_test("forward_kinematics", [this] { return _test_forward_kinematics(); }));
    results.insert_or_assign("collision_checking", _run_test("collision_checking", [this] { return _test_collision_checking(); }));
    return results;
}

GroupResults BenchmarkSuite::run_ik() {
    GroupResults results;
    results.insert_or_assign("pink_ik_local", _run_test("pink_ik_local", [this] { return _test_local_ik("pink"); }));
    return results;
}

GroupResults BenchmarkSuite::run_global_ik() {
    GroupResults results;
    for (const std::string ik_type : {"hybrid", "pink", "casadi"}) {
        // Tests left out here get no record at all, so a missing name in the results means not
        // run, not failed. planned_test_count relies on the same condition when it answers 3 or 0.
        if (!_has_global_ik_solver(ik_type)) continue;
        const std::string name = "global_ik_" + ik_type;
        results.insert_or_assign(name, _run_test(name, [this, ik_type] { return _test_global_ik(ik_type); }));
    }
    return results;
}

GroupResults BenchmarkSuite::run_plan() {
    GroupResults results;
    results.insert_or_assign("plan_ompl", _run_test("plan_ompl", [this] { return _test_planning("ompl"); }));
    results.insert_or_assign("plan_interpolation", _run_test("plan_interpolation", [this] { return _test_planning("interpolation"); }));
    return results;
}

GroupResults BenchmarkSuite::run_smooth_trajectory() {
    GroupResults results;
    for (const std::string method : {"ruckig", "toppra", "gaussian"}) {
        const std::string name = "smooth_" + method;
        results.insert_or_assign(name, _run_test(name, [this, method] { return _test_trajectory_smoothing(method); }));
    }
    return results;
}

// ---- kinematics and collision ------------------------------------------------------------------

bool BenchmarkSuite::_test_forward_kinematics() {
    try {
        // Setting the joints stays outside the timed span, which covers the fk call alone.
        mm->set_joint_pos(test_data.get_test_joint_config(0));
        const auto start = Clock::now();
        const FramePoseMap poses = mm->fk({"L_ee", "R_ee"});
        last_core_operation_time = seconds_between(start, Clock::now());
        // Two frames were requested, so two poses are expected. The pose values themselves are not
        // compared with anything.
        const bool success = poses.size() == 2;
        if (verbose && !success) say("    FK test failed: poses=" + pose_map_text(poses) + ", len=" + std::to_string(poses.size()));
        return success;
    } catch (const std::exception& e) {
        if (verbose) say(std::string("    FK test exception: ") + e.what());
        return false;
    }
}

bool BenchmarkSuite::_test_collision_checking() {
    try {
        if (!mm->pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
        // The conversion from joint names to the position vector is done before the clock starts,
        // so it does not count as collision checking time.
        const Eigen::VectorXd qpos = get_qpos_from_joint_dict(*mm->pin_robot, test_data.get_test_joint_config(1));
        const auto start = Clock::now();
        const CollisionCheckResult result = check_collisions_at_state(*mm->pin_robot, qpos, 0.0, true);
        last_core_operation_time = seconds_between(start, Clock::now());
        if (verbose) say("    Collision check completed: is_collision=" + py::repr(result.is_collision_present));
        // Finding a collision is a valid outcome: the test passes as long as the check completes,
        // and only an exception makes it fail.
        return true;
    } catch (const std::exception& e) {
        if (verbose) say(std::string("    Collision check exception: ") + e.what());
        return false;
    }
}

// ---- IK ----------------------------------------------------------------------------------------

bool BenchmarkSuite::_test_local_ik(const std::string& ik_type) {
    try {
        // Converted ahead of the clock, so the span below measures little more than the solver
        // call.
        const OptionalArrayMap target_pos = to_array_map(test_data.get_local_ik_targets());
        const auto start = Clock::now();
        const IKResult result = mm->ik(IKOptions{.target_pos = target_pos, .relative = true, .type = ik_type});
        last_core_operation_time = seconds_between(start, Clock::now());
        // Judges what the solver reports about its own result; the pose reached is not recomputed,
        // unlike in the global test.
        return !result.joint_positions.empty() && result.within_limits;
    } catch (const std::exception&) {
        return false;
    }
}

// Solves for absolute targets, then moves the robot to the solution and measures by forward
// kinematics how far the frames are from their target positions. Rotations are given to the solver
// but not compared afterwards. The robot is left in the solved configuration.
bool BenchmarkSuite::_test_global_ik(const std::string& ik_type) {
    try {
        const auto [positions, rotations] = test_data.get_global_ik_targets();
        const auto start = Clock::now();
        const IKResult result =
            mm->global_ik(IKOptions{.target_pos = to_array_map(positions), .target_rot = to_array_map(rotations), .type = ik_type});
        last_core_operation_time = seconds_between(start, Clock::now());
        // Checked before the joints are applied, so a rejected solution never changes the robot's
        // configuration.
        if (result.joint_positions.empty() || !result.within_limits) return false;
        mm->set_joint_pos(result.joint_positions);
        const FramePoseMap current_poses = mm->fk({"L_ee", "R_ee"});
        for (const auto& [frame, target] : positions) {
            const SE3* pose = current_poses.find(frame);
            // A target frame that fk did not return is skipped and does not fail the test.
            if (!pose) continue;
            const double error = (pose->translation - Eigen::Vector3d(target[0], target[1], target[2])).norm();
            // Printed even without verbose, unlike the other tests' lines.
            say("    " + frame + " error: " + py::fixed(error, 4) + "m for test " + ik_type);
            // The negated form also rejects NaN, which compares false with everything; error >
            // threshold would let it through. An error of exactly 0.05 passes.
            if (!(error <= POSITION_ERROR_THRESHOLD)) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- planning ----------------------------------------------------------------------------------

bool BenchmarkSuite::_test_planning(const std::string& planner_type) {
    try {
        const JointMap start_config = test_data.get_test_joint_config(0);
        const JointMap goal_config = test_data.get_test_joint_config(2);
        const auto start = Clock::now();
        const PlannerResult waypoints =
            mm->plan(PlanOptions{.goal_config = goal_config, .start_config = start_config, .planner_type = planner_type});
        last_core_operation_time = seconds_between(start, Clock::now());
        // Planning can take long, so an interrupt that arrived meanwhile is handled before the
        // result is judged.
        check_interrupt();
        // A usable path needs at least a start and an end.
        if (waypoints.size() < 2) {
            if (verbose) say("    " + planner_type + " failed: no waypoints generated");
            return false;
        }
        const JointMap& final_waypoint = waypoints.back();
        const std::string count = std::to_string(waypoints.size());
        // Interpolated paths are judged by where the target frames end up, in metres; other
        // planners are judged further down by the joint vector itself. The two thresholds
        // therefore have different units.
        if (planner_type == "interpolation") {
            mm->set_joint_pos(final_waypoint);
            const FramePoseMap final_poses = mm->fk(mm->target_frames);
            // Read after the final waypoint was applied, so the restore below puts the robot at
            // the end of the path, not where it stood before the test.
            const JointMap current_config = mm->get_joint_pos_dict();
            mm->set_joint_pos(goal_config);
            const FramePoseMap goal_poses = mm->fk(mm->target_frames);
            mm->set_joint_pos(current_config);
            double total_error = 0.0;
            for (const auto& frame : mm->target_frames) {
                const SE3* final_pose = final_poses.find(frame);
                const SE3* goal_pose = goal_poses.find(frame);
                if (final_pose && goal_pose) total_error += (final_pose->translation - goal_pose->translation).norm();
            }
            // The mean can hide a single bad frame: errors of 0.02 and 0.06 m average 0.04 and
            // pass the 0.05 limit. With no target frames the error is 0 and the division by zero
            // is avoided.
            const double avg_error =
                mm->target_frames.empty() ? 0.0 : total_error / static_cast<double>(mm->target_frames.size());
            const bool success = avg_error < POSITION_ERROR_THRESHOLD;
            if (verbose)
                say(planner_type + " success: " + count + " waypoints, avg pose error: " + py::fixed(avg_error, 4) + "m (" +
                    (success ? "PASS" : "FAIL") + ")");
            return success;
        }
        if (!mm->pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
        const Eigen::VectorXd final_q = get_qpos_from_joint_dict(*mm->pin_robot, final_waypoint);
        const Eigen::VectorXd goal_q = get_qpos_from_joint_dict(*mm->pin_robot, goal_config);
        // One norm over the whole position vector, so small errors add up. Two entries off by 0.03
        // and 0.04 give 0.05, which is below the limit of 0.1.
        const double error = (final_q - goal_q).norm();
        const bool success = error < CONFIG_ERROR_THRESHOLD;
        if (verbose)
            say(planner_type + " success: " + count + " waypoints, goal error: " + py::fixed(error, 4) + " rad (" +
                (success ? "PASS" : "FAIL") + ")");
        return success;
    } catch (const std::exception& e) {
        if (verbose) say("    " + planner_type + " exception: " + e.what());
        return false;
    }
}

// ---- trajectory smoothing ----------------------------------------------------------------------

Eigen::MatrixXd BenchmarkSuite::_waypoint_array(const std::vector<JointMap>& waypoints) const {
    // Columns follow the model's own joint order, the order of the processors' rows, so that the
    // start and end comparisons pair each joint with itself whatever order a model declares.
    if (!mm->pin_robot) throw RuntimeError("Pinocchio robot is not initialized.");
    const std::vector<std::string> names = get_joint_names(*mm->pin_robot);
    // Eigen does not clear a matrix that is merely sized, so the explicit zeros are what a joint
    // missing from a waypoint ends up with. For joints a, b and a waypoint naming only b = 2 the
    // row is (0, 2).
    Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(waypoints.size()), static_cast<Eigen::Index>(names.size()));
    for (std::size_t r = 0; r < waypoints.size(); ++r)
        for (std::size_t c = 0; c < names.size(); ++c)
            if (const double* value = waypoints[r].find(names[c])) rows(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = *value;
    return rows;
}

bool BenchmarkSuite::_test_trajectory_smoothing(const std::string& method) {
    try {
        const JointMap start_config = test_data.get_test_joint_config(0);
        const JointMap goal_config = test_data.get_test_joint_config(1);
        // A fresh path is planned in each iteration and is not timed. Planning trouble therefore
        // fails the smoothing test as well.
        const PlannerResult ompl_waypoints =
            mm->plan(PlanOptions{.goal_config = goal_config, .start_config = start_config, .planner_type = "ompl"});
        check_interrupt();
        // Returning here leaves no core time set, so _run_test records the whole call, planning
        // included.
        if (ompl_waypoints.size() < 5) {
            if (verbose) say(method + " failed: OMPL planning failed or too few waypoints");
            return false;
        }
        const Eigen::MatrixXd waypoints = _waypoint_array(ompl_waypoints);
        if (verbose)
            say(method + " using " + std::to_string(waypoints.rows()) + " waypoints (" + std::to_string(waypoints.cols()) +
                " DOF) from OMPL trajectory");
        const auto start = Clock::now();
        const TimedTrajectory trajectory =
            mm->smooth_trajectory(waypoints, SmoothTrajectoryOptions{.method = method, .control_frequency = 100.0});
        last_core_operation_time = seconds_between(start, Clock::now());
        return _judge_trajectory(method, waypoints, trajectory);
    } catch (const std::exception& e) {
        if (verbose) say("    " + method + " exception: " + e.what());
        return false;
    }
}

// Missing or empty positions end the judgement at once, because the later checks index the first
// and last row. After that the checks run to the end even when one fails, so the verbose output
// names every failed check and not just the first.
bool BenchmarkSuite::_judge_trajectory(const std::string& method, const Eigen::MatrixXd& waypoints,
                                       const TimedTrajectory& trajectory) const {
    try {
        if (verbose) say(method + " returned data keys: " + py::list(trajectory.keys()));
        if (!trajectory.contains("positions")) {
            if (verbose) say("    " + method + " failed: no 'positions' key");
            return false;
        }
        const Eigen::MatrixXd& positions = trajectory.positions;
        if (positions.rows() == 0) {
            if (verbose) say("    " + method + " failed: empty positions array");
            return false;
        }
        if (verbose) say("    " + method + " returned " + std::to_string(positions.rows()) + " trajectory points");

        // The two lists are read by the same index in the tally, so a check must add to both or to
        // neither.
        std::vector<bool> success_checks;
        std::vector<std::string> check_names;

        // Integer division: 9 waypoints ask for at least 4 points, and 5 waypoints for 2. The
        // floor of 2 keeps a single point from passing.
        const Eigen::Index min_expected_length = std::max<Eigen::Index>(2, waypoints.rows() / 2);
        const bool long_enough = positions.rows() >= min_expected_length;
        success_checks.push_back(long_enough);
        check_names.push_back("length");
        if (!long_enough && verbose)
            say(method + " FAILED CHECK 1 (length): trajectory too short (" + std::to_string(positions.rows()) + " < " +
                std::to_string(min_expected_length) + ")");

        try {
            const bool finite = positions.allFinite();
            success_checks.push_back(finite);
            check_names.push_back("finite");
            if (!finite && verbose) say(method + " FAILED CHECK 2 (finite): contains NaN/infinite values");
        } catch (const std::exception& e) {
            success_checks.push_back(false);
            check_names.push_back("finite");
            if (verbose) say(method + " FAILED CHECK 2 (finite): array conversion error: " + e.what());
        }

        try {
            // Eigen checks matching sizes by assertion at most, which a handler cannot catch, so
            // the mismatch is raised as an exception first. The handler below turns it into a
            // failed check and the velocity check still runs.
            if (waypoints.rows() == 0 || positions.cols() != waypoints.cols())
                throw InvalidArgumentError("operands could not be broadcast together with shapes " +
                                           py::shape({static_cast<std::size_t>(positions.cols())}) + " " +
                                           py::shape({static_cast<std::size_t>(waypoints.cols())}));
            const double start_error = (positions.row(0) - waypoints.row(0)).norm();
            const double end_error = (positions.row(positions.rows() - 1) - waypoints.row(waypoints.rows() - 1)).norm();
            // Only the two ends are compared; the points between may leave the waypoints. The
            // limit applies to the norm over all joints, and a NaN error fails because the
            // comparison is false.
            const bool on_path = start_error < 0.2 && end_error < 0.2;
            success_checks.push_back(on_path);
            check_names.push_back("waypoints");
            if (!on_path && verbose)
                say(method + " FAILED CHECK 3 (waypoints): errors too large (start: " + py::fixed(start_error, 3) + ", end: " +
                    py::fixed(end_error, 3) + ")");
        } catch (const std::exception& e) {
            success_checks.push_back(false);
            check_names.push_back("waypoints");
            if (verbose) say(method + " FAILED CHECK 3 (waypoints): error calculation failed: " + e.what());
        }

        try {
            if (trajectory.velocities.rows() > 0) {
                const Eigen::MatrixXd& velocities = trajectory.velocities;
                double max_velocity = 0.0;
                for (Eigen::Index i = 0; i < velocities.size(); ++i) {
                    const double v = std::abs(velocities.data()[i]);
                    // NaN has to be taken over explicitly, since v > max_velocity is false for it.
                    // The loop then stops, so that a later number cannot replace it, and the bound
                    // below fails.
                    if (std::isnan(v) || v > max_velocity) max_velocity = v;
                    if (std::isnan(max_velocity)) break;
                }
                const bool bounded = max_velocity < 10.0;
                success_checks.push_back(bounded);
                check_names.push_back("velocities");
                if (!bounded && verbose)
                    say(method + " FAILED CHECK 4 (velocities): unreasonable velocities (max: " + py::fixed(max_velocity, 3) + " rad/s)");
            } else {
                // A trajectory without velocity rows passes, which keeps the total at four checks
                // for each judged trajectory.
                success_checks.push_back(true);
                check_names.push_back("velocities");
            }
        } catch (const std::exception& e) {
            success_checks.push_back(false);
            check_names.push_back("velocities");
            if (verbose) say(method + " FAILED CHECK 4 (velocities): velocity check error: " + e.what());
        }

        std::size_t passed = 0;
        std::vector<std::string> failed;
        for (std::size_t i = 0; i < success_checks.size(); ++i) {
            if (success_checks[i]) {
                ++passed;
            } else {
                failed.push_back(check_names[i]);
            }
        }
        if (verbose) {
            say(method + " quality checks: " + std::to_string(passed) + "/" + std::to_string(success_checks.size()) + " passed");
            if (!failed.empty()) say(method + " failed checks: " + py::list(failed));
        }
        // All checks weigh the same: 3/4 passed is a failure.
        return failed.empty();
    } catch (const std::exception& e) {
        if (verbose) say("    " + method + " exception: " + e.what());
        return false;
    }
}

}  // namespace tarvelkin::benchmarks

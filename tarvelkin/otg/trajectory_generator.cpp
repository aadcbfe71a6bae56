/*
 * Plans a joint motion when the request changes and otherwise steps along the one already planned.
 * Each update validates its arguments, checks whether they continue the last motion, calculates if
 * they do not, and samples one cycle ahead. The trajectory lives in the caller's output record,
 * while the generator keeps the clock, the stamp and copies of the planned input and the last
 * sample. A motion therefore goes on only while the same record is handed in.
 */
#include "tarvelkin/otg/trajectory_generator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

namespace tarvelkin::otg {

namespace {

// Durations closer than this (relative to the duration, at least one second) count as equal
// when joints are synchronised.
constexpr double kTimeTolerance = 1e-12;

// The counter is shared by every generator in the process, so two calculations cannot get the same
// stamp, even on different threads. The first stamp is 1, leaving zero to mean none.
std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

bool all_finite(const Eigen::VectorXd& vector) { return vector.allFinite(); }

bool all_positive(const Eigen::VectorXd& vector) { return (vector.array() > 0.0).all(); }

}  // namespace

TrajectoryGenerator::TrajectoryGenerator(std::size_t degrees_of_freedom, double delta_time)
    : degrees_of_freedom_(degrees_of_freedom),
      delta_time_(delta_time),
      plans_(degrees_of_freedom),
      scratch_(degrees_of_freedom),
      last_input_(degrees_of_freedom),
      last_position_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      last_velocity_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))),
      last_acceleration_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(degrees_of_freedom))) {}

bool TrajectoryGenerator::valid(const InputParameter& input, const OutputParameter& output) const {
    if (!std::isfinite(delta_time_) || !(delta_time_ > 0.0)) return false;
    const auto n = static_cast<Eigen::Index>(degrees_of_freedom_);
    for (const Eigen::VectorXd* vector :
         {&input.current_position, &input.current_velocity, &input.current_acceleration, &input.target_position,
          &input.target_velocity, &input.target_acceleration, &input.max_velocity, &input.max_acceleration,
          &input.max_jerk, &output.new_position, &output.new_velocity, &output.new_acceleration}) {
        if (vector->size() != n) return false;
    }
    // Target velocity and acceleration are not in this list since the closing comparison with zero
    // already refuses NaN and infinity.
    for (const Eigen::VectorXd* vector :
         {&input.current_position, &input.current_velocity, &input.current_acceleration, &input.target_position,
          &input.max_velocity, &input.max_acceleration, &input.max_jerk}) {
        if (!all_finite(*vector)) return false;
    }
    if (!all_positive(input.max_velocity) || !all_positive(input.max_acceleration) || !all_positive(input.max_jerk)) {
        return false;
    }
    // Every joint comes to rest at its target.
    return (input.target_velocity.array() == 0.0).all() && (input.target_acceleration.array() == 0.0).all();
}

bool TrajectoryGenerator::continues(const InputParameter& input, const OutputParameter& output) const {
    // The address alone is no proof: another generator may have written to this record, or a new
    // record may sit at the same address. The stamp catches both.
    if (!has_trajectory_ || last_output_ != &output || output.trajectory.stamp_ != stamp_) return false;
    const InputParameter& last = last_input_;
    if (input.target_position != last.target_position || input.target_velocity != last.target_velocity ||
        input.target_acceleration != last.target_acceleration || input.max_velocity != last.max_velocity ||
        input.max_acceleration != last.max_acceleration || input.max_jerk != last.max_jerk) {
        return false;
    }
    // last_input_ stays at the planned input, so this matches a caller who leaves the current
    // state alone, and passed_on one who feeds back each sample. Both tests are exact: a measured
    // state off by one bit causes a new plan.
    const bool unchanged = input.current_position == last.current_position &&
                           input.current_velocity == last.current_velocity &&
                           input.current_acceleration == last.current_acceleration;
    const bool passed_on = input.current_position == last_position_ && input.current_velocity == last_velocity_ &&
                           input.current_acceleration == last_acceleration_;
    return unchanged || passed_on;
}

// Gives every joint the longest of the shortest durations: 0.8, 1.5 and 1.1 s make 1.5 s for all
// three. Only plans_ and scratch_ are written, so a failure midway leaves the output intact.
Result TrajectoryGenerator::calculate(const InputParameter& input) {
    const std::size_t n = degrees_of_freedom_;
    double duration = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        const detail::Limits limits{input.max_velocity[k], input.max_acceleration[k], input.max_jerk[k]};
        if (!detail::plan_dof(input.current_position[k], input.current_velocity[k], input.current_acceleration[k],
                              input.target_position[k], limits, plans_[i])) {
            return Result::ErrorExecutionTimeCalculation;
        }
        duration = std::max(duration, plans_[i].shortest_duration);
    }

    // The slowest joint's shortest duration: every other joint can take it, if need be by
    // arriving a little earlier and resting at its target (see build_profile).
    scratch_.profiles_.resize(n);
    const double tolerance = kTimeTolerance * std::max(1.0, duration);
    for (std::size_t i = 0; i < n; ++i) {
        if (!detail::build_profile(plans_[i], duration, tolerance, scratch_.profiles_[i])) {
            return Result::ErrorSynchronizationCalculation;
        }
    }
    scratch_.duration_ = duration;
    return Result::Working;
}

Result TrajectoryGenerator::update(const InputParameter& input, OutputParameter& output) {
    if (!valid(input, output)) return Result::ErrorInvalidInput;

    if (continues(input, output)) {
        output.new_calculation = false;
    } else {
        const auto started = std::chrono::steady_clock::now();
        const Result result = calculate(input);
        // On failure has_trajectory_, time_ and last_input_ are untouched too, so going back to
        // the previous request resumes that motion where it stood.
        if (result != Result::Working) return result;
        // The record's old profile storage goes back to scratch_; its size may differ, so
        // calculate resizes it.
        std::swap(output.trajectory.profiles_, scratch_.profiles_);
        output.trajectory.duration_ = scratch_.duration_;
        stamp_ = next_stamp();
        output.trajectory.stamp_ = stamp_;
        last_output_ = &output;
        last_input_ = input;
        has_trajectory_ = true;
        time_ = 0.0;
        output.new_calculation = true;
        output.calculation_duration =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    }

    // Advancing before sampling makes the first update after planning return the state at
    // delta_time_, not the start state.
    time_ += delta_time_;
    output.time = time_;
    const double end = output.trajectory.duration();
    Result result = Result::Working;
    // The slack absorbs rounding from the repeated addition: ten cycles of 0.1 s add up to
    // 0.9999999999999999, which still ends a 1 s motion.
    if (time_ >= end - kTimeTolerance * std::max(1.0, end)) {
        output.new_position = input.target_position;
        output.new_velocity.setZero();
        output.new_acceleration.setZero();
        result = Result::Finished;
    } else {
        output.trajectory.at_time(time_, output.new_position, output.new_velocity, output.new_acceleration);
    }
    last_position_ = output.new_position;
    last_velocity_ = output.new_velocity;
    last_acceleration_ = output.new_acceleration;
    return result;
}

}  // namespace tarvelkin::otg

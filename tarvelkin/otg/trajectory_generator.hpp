// The online trajectory generator: time-optimal, jerk-limited, time-synchronised motion of
// several joints from their current state to rest at a target. Call `update` once per control
// cycle; it plans when the input changed and samples the state one cycle further along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/otg/dof_planner.hpp"
#include "tarvelkin/otg/input_parameter.hpp"
#include "tarvelkin/otg/output_parameter.hpp"
#include "tarvelkin/otg/result.hpp"
#include "tarvelkin/otg/trajectory.hpp"

namespace tarvelkin::otg {

class TrajectoryGenerator {
public:
    // delta_time is the control cycle in seconds; a value that is not finite and positive makes
    // every update fail with ErrorInvalidInput.
    TrajectoryGenerator(std::size_t degrees_of_freedom, double delta_time);

    std::size_t degrees_of_freedom() const { return degrees_of_freedom_; }
    double delta_time() const { return delta_time_; }

    // Plans afresh unless the input equals the previous one (or equals it with the previous new
    // state passed in as the current state, see OutputParameter::pass_to_input) and the same
    // output record is used; then samples the trajectory one control cycle further. Returns
    // Working, Finished (the output is then exactly the target), or an error code; on an error
    // the output is left as it was.
    Result update(const InputParameter& input, OutputParameter& output);

private:
    bool valid(const InputParameter& input, const OutputParameter& output) const;
    bool continues(const InputParameter& input, const OutputParameter& output) const;
    Result calculate(const InputParameter& input);

    std::size_t degrees_of_freedom_;
    double delta_time_;

    std::vector<detail::DofPlan> plans_;
    Trajectory scratch_;

    bool has_trajectory_ = false;
    const OutputParameter* last_output_ = nullptr;
    std::uint64_t stamp_ = 0;
    double time_ = 0.0;
    InputParameter last_input_;
    Eigen::VectorXd last_position_;
    Eigen::VectorXd last_velocity_;
    Eigen::VectorXd last_acceleration_;
};

}  // namespace tarvelkin::otg

// Finishing an accepted global IK answer: damped Gauss-Newton steps on the pose error within the
// joint bounds, each kept only when it lowers the error and passes the caller's validity test
// (free of self-collision, say); and the per-frame position and rotation errors by which an answer
// is judged tight or reported as a miss.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin {

// Distance between the frame's origin and its target's (metres), and the angle of the rotation
// between them (radians, in [0, pi]).
struct FramePoseError {
    double position = 0.0;
    double rotation = 0.0;
};

// Bounds per frame within which an answer is taken as reaching its target.
inline constexpr double kTightPositionTolerance = 1e-3;
inline constexpr double kTightRotationTolerance = 1e-2;

// Errors of the frames `frame_ids` at q against targets[i]; leaves `data` at q.
std::vector<FramePoseError> frame_pose_errors(const kinematics::Model& model, kinematics::Data& data,
                                              const Eigen::VectorXd& q, const std::vector<int>& frame_ids,
                                              const std::vector<kinematics::SE3>& targets);
bool within_tight_bounds(const std::vector<FramePoseError>& errors);

// "L_ee: position error 0.500000 m, rotation error 0.000000 rad; R_ee: ..."
std::string describe_frame_errors(const std::vector<std::string>& frames, const std::vector<FramePoseError>& errors);

// The no-solution error of a multi-start solver whose best configuration q (error `best_error`)
// misses its `threshold` or the tight bounds: "IK solver failed to converge from any initial
// guess: ..." naming each test q fails with its bound (the threshold only when best_error does not
// meet it), then the remaining error of each frame.
NoIKSolutionError pose_miss_error(const kinematics::Model& model, const Eigen::VectorXd& q,
                                  const std::vector<std::string>& frames, const std::vector<int>& frame_ids,
                                  const std::vector<kinematics::SE3>& targets, double best_error, double threshold);

struct PoseRefinementResult {
    Eigen::VectorXd q;          // within [lower, upper]
    double pose_error = 0.0;    // summed squared log6 error at q
    bool tight = false;         // every frame within the tight bounds at q
    int steps = 0;              // steps taken
};

// Damped Gauss-Newton on the pose error from q0 (clipped into the bounds), until the error is
// negligible or no step of a short backtracking search lowers it while keeping valid(q) true.
// The start itself is not tested with `valid`. Leaves `data` at the last configuration evaluated.
PoseRefinementResult refine_pose(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q0,
                                 const std::vector<int>& frame_ids, const std::vector<kinematics::SE3>& targets,
                                 const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                 const std::function<bool(const Eigen::VectorXd&)>& valid, int max_steps = 20);

}  // namespace tarvelkin

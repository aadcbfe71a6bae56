/*
 * Measures how far frames are from their targets and pulls a nearly solved configuration closer.
 * refine_pose linearises the stacked log6 errors, solves a damped least-squares step inside the
 * joint bounds, and shortens that step until the error falls and the caller's test passes. The
 * tight verdict then comes from separate position and rotation errors per frame, not from the
 * summed error. The same per-frame errors feed the message built when a search fails. The
 * functions that take `data` overwrite its kinematic state, so it follows whichever configuration
 * was evaluated last.
 */
#include "tarvelkin/global_ik/pose_refinement.hpp"

#include <fmt/format.h>

#include <Eigen/Cholesky>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/pose_error.hpp"

namespace tarvelkin {
namespace {

// Rows 6i to 6i+5 of both members belong to frame i; the Jacobian has one column per velocity
// coordinate.
struct Linearisation {
    Eigen::VectorXd error;  // stacked log6 errors, 6 per frame
    Eigen::MatrixXd jacobian;
};

// Returns the summed squared error and, when `lin` is given, fills it at the same q. Passing null
// skips the Jacobians, which keeps line-search trials cheap. Inputs are not checked here;
// refine_pose does that once up front.
double stacked_error(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q,
                     const std::vector<int>& frame_ids, const std::vector<kinematics::SE3>& targets,
                     Linearisation* lin) {
    const Eigen::Index n = static_cast<Eigen::Index>(frame_ids.size());
    if (lin) {
        kinematics::computeJointJacobians(model, data, q);
        lin->error.resize(6 * n);
        lin->jacobian.resize(6 * n, model.nv);
    } else {
        kinematics::forwardKinematics(model, data, q);
    }
    double total = 0.0;
    kinematics::Matrix6xd J(6, model.nv);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const kinematics::SE3& current = kinematics::updateFramePlacement(model, data, frame_ids[k]);
        const kinematics::SE3 relative = targets[k].inverse() * current;
        const kinematics::Vector6d e = kinematics::log6(relative);
        total += e.squaredNorm();
        if (lin) {
            kinematics::getFrameJacobian(model, data, frame_ids[k], kinematics::ReferenceFrame::LOCAL, J);
            lin->error.segment<6>(6 * i) = e;
            // The Jacobian of log6 carries the frame's local velocity into the change of e, so
            // each block is the true derivative of its error rows.
            lin->jacobian.middleRows<6>(6 * i) = kinematics::Jlog6(relative) * J;
        }
    }
    return total;
}

}  // namespace

std::vector<FramePoseError> frame_pose_errors(const kinematics::Model& model, kinematics::Data& data,
                                              const Eigen::VectorXd& q, const std::vector<int>& frame_ids,
                                              const std::vector<kinematics::SE3>& targets) {
    kinematics::checkConfigurationSize(model, q.size());
    check_pose_frames(model, frame_ids, targets);
    kinematics::forwardKinematics(model, data, q);
    std::vector<FramePoseError> errors;
    errors.reserve(frame_ids.size());
    for (std::size_t i = 0; i < frame_ids.size(); ++i) {
        const kinematics::SE3& current = kinematics::updateFramePlacement(model, data, frame_ids[i]);
        // The position error is the plain distance between origins, not the translation part of
        // log6, which also depends on the rotation.
        errors.push_back({(current.translation - targets[i].translation).norm(),
                          kinematics::log3(targets[i].rotation.transpose() * current.rotation).norm()});
    }
    return errors;
}

bool within_tight_bounds(const std::vector<FramePoseError>& errors) {
    // Written as a negated "within" test so that a NaN error counts as a miss. An empty list
    // passes.
    for (const FramePoseError& e : errors)
        if (!(e.position <= kTightPositionTolerance && e.rotation <= kTightRotationTolerance)) return false;
    return true;
}

std::string describe_frame_errors(const std::vector<std::string>& frames, const std::vector<FramePoseError>& errors) {
    std::string text;
    // Stops at the shorter list, so a missing name or error drops the entry instead of reading
    // past the end.
    for (std::size_t i = 0; i < frames.size() && i < errors.size(); ++i) {
        if (!text.empty()) text += "; ";
        text += fmt::format("{}: position error {:.6f} m, rotation error {:.6f} rad", frames[i], errors[i].position,
                            errors[i].rotation);
    }
    return text;
}

// Builds the error and returns it; throwing is left to the caller. The frame errors are recomputed
// at q on a local Data, so no caller state is touched.
NoIKSolutionError pose_miss_error(const kinematics::Model& model, const Eigen::VectorXd& q,
                                  const std::vector<std::string>& frames, const std::vector<int>& frame_ids,
                                  const std::vector<kinematics::SE3>& targets, double best_error, double threshold) {
    kinematics::Data data(model);
    const std::vector<FramePoseError> errors = frame_pose_errors(model, data, q, frame_ids, targets);
    // The tests the start failed, each with its bound: the summed error against the threshold only
    // when it does not meet it, else the per-frame bounds that it does not meet.
    std::vector<std::string> failed;
    // Negated so that a NaN error is reported as a failed test too.
    if (!(best_error < threshold))
        failed.push_back("pose error " + py::repr(best_error) + " is not below the threshold " + py::repr(threshold));
    for (std::size_t i = 0; i < frames.size() && i < errors.size(); ++i) {
        // Position and rotation are tested separately, so one frame can give two reasons, one or
        // none: 0.002 m and 0.005 rad off gives only the position reason.
        if (!(errors[i].position <= kTightPositionTolerance))
            failed.push_back(fmt::format("{} is {:.6f} m from its target position, more than the per-frame bound of {} m",
                                         frames[i], errors[i].position, py::repr(kTightPositionTolerance)));
        if (!(errors[i].rotation <= kTightRotationTolerance))
            failed.push_back(fmt::format("{} is turned {:.6f} rad from its target rotation, more than the per-frame bound of {} rad",
                                         frames[i], errors[i].rotation, py::repr(kTightRotationTolerance)));
    }
    const std::string prefix = "IK solver failed to converge from any initial guess: ";
    // Both tests met here: the search did not accept the start for a reason of its own (it never
    // finished it, say), and naming a bound would mislead.
    if (failed.empty())
        return NoIKSolutionError(prefix + "the best start was not accepted (pose error " + py::repr(best_error) + "; " +
                                 describe_frame_errors(frames, errors) + ")");
    std::string reasons;
    for (const std::string& reason : failed) reasons += reason + "; ";
    return NoIKSolutionError(prefix + "the best start misses its targets (" + reasons + describe_frame_errors(frames, errors) +
                             ")");
}

PoseRefinementResult refine_pose(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q0,
                                 const std::vector<int>& frame_ids, const std::vector<kinematics::SE3>& targets,
                                 const Eigen::VectorXd& lower, const Eigen::VectorXd& upper,
                                 const std::function<bool(const Eigen::VectorXd&)>& valid, int max_steps) {
    kinematics::checkConfigurationSize(model, q0.size());
    check_pose_frames(model, frame_ids, targets);
    // The step is a velocity vector added straight onto q, which only makes sense when both have
    // the same size.
    if (lower.size() != q0.size() || upper.size() != q0.size() || model.nv != model.nq)
        throw InvalidArgumentError("Pose refinement needs one bound pair and one velocity per configuration coordinate");
    // Below this summed squared error (about a micrometre) further steps gain nothing measurable.
    constexpr double kNegligible = 1e-12;

    PoseRefinementResult out;
    // From here on out.q stays within the bounds, since each candidate is clipped the same way.
    out.q = q0.cwiseMax(lower).cwiseMin(upper);
    Linearisation lin;
    out.pose_error = stacked_error(model, data, out.q, frame_ids, targets, &lin);
    const Eigen::Index nv = model.nv;
    Eigen::VectorXd candidate(nv);
    while (out.steps < max_steps && out.pose_error > kNegligible) {
        // Levenberg-style damping: large far from the target, vanishing at it.
        const double damping = 1e-9 + 1e-3 * out.pose_error;
        // A copy, because columns are zeroed below while lin.jacobian must stay whole.
        Eigen::MatrixXd J = lin.jacobian;
        Eigen::VectorXd step;
        // Coordinates resting on a bound that the step pushes against are held there.
        for (int pass = 0; pass < 2; ++pass) {
            Eigen::MatrixXd H = J.transpose() * J;
            H.diagonal().array() += damping;
            // A zeroed column leaves only the damping on its diagonal and zero on the right-hand
            // side, so that coordinate's step comes out as zero and the others are solved without
            // it.
            step = H.ldlt().solve(-(J.transpose() * lin.error));
            bool held = false;
            for (Eigen::Index k = 0; k < nv; ++k) {
                const bool blocked = (out.q(k) <= lower(k) && step(k) < 0.0) || (out.q(k) >= upper(k) && step(k) > 0.0);
                // A column that is already zero does not count as newly held, so it cannot force
                // another pass.
                if (blocked && J.col(k).squaredNorm() > 0.0) {
                    J.col(k).setZero();
                    held = true;
                }
            }
            // With nothing newly held, a second solve would give the same step. Coordinates first
            // blocked in the second pass are left to the clipping below.
            if (!held) break;
        }
        if (!step.allFinite()) break;
        bool improved = false;
        // Tries at most five lengths: 1, 0.5, 0.25, 0.125 and 0.0625 of the step.
        for (double scale = 1.0; scale >= 0.0625; scale *= 0.5) {
            candidate = (out.q + scale * step).cwiseMax(lower).cwiseMin(upper);
            const double e = stacked_error(model, data, candidate, frame_ids, targets, nullptr);
            // The error is compared first, so `valid` runs only on candidates that improve; an
            // empty function accepts them all. A NaN error fails the comparison.
            if (e < out.pose_error && (!valid || valid(candidate))) {
                out.q = candidate;
                // Evaluated again at the accepted point to refresh the linearisation for the next
                // step.
                out.pose_error = stacked_error(model, data, out.q, frame_ids, targets, &lin);
                improved = true;
                break;
            }
        }
        // A retry from the same q would compute the same step, so the search ends here.
        if (!improved) break;
        ++out.steps;
    }
    // Also brings `data` back to out.q after any rejected trial.
    out.tight = within_tight_bounds(frame_pose_errors(model, data, out.q, frame_ids, targets));
    return out;
}

}  // namespace tarvelkin

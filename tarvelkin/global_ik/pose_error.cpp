/*
 * Scores how far a set of frames is from its targets, either from placements already at hand or
 * from a configuration q. The second path checks its input, runs the kinematics once on the
 * caller's `data`, then refreshes and compares one frame after another. Frames and targets are
 * paired by index alone, so both lists must share one order.
 */
#include "tarvelkin/global_ik/pose_error.hpp"

#include <string>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin {

double pose_error(const std::vector<kinematics::SE3>& targets, const std::vector<kinematics::SE3>& current) {
    if (targets.size() != current.size())
        throw InvalidArgumentError("Pose error needs one target per frame: " + std::to_string(current.size()) +
                                   " frames, " + std::to_string(targets.size()) + " targets");
    double error = 0.0;
    // A frame 0.1 m off with no rotation error adds 0.01; empty lists give 0.
    for (std::size_t i = 0; i < current.size(); ++i)
        error += kinematics::log6(targets[i].inverse() * current[i]).squaredNorm();
    return error;
}

void check_pose_frames(const kinematics::Model& model, const std::vector<int>& frame_ids,
                       const std::vector<kinematics::SE3>& targets) {
    // Surplus targets pass here, unlike in pose_error, since the loop below runs over the frame
    // ids and never reads them.
    if (targets.size() < frame_ids.size())
        throw InvalidArgumentError("Pose error needs one target per frame: " + std::to_string(frame_ids.size()) +
                                   " frames, " + std::to_string(targets.size()) + " targets");
    for (int id : frame_ids)
        if (id < 0 || id >= model.nframes())
            throw InvalidArgumentError("Frame id " + std::to_string(id) + " is outside the model's " +
                                       std::to_string(model.nframes()) + " frames");
}

double pose_error_and_gradient(const kinematics::Model& model, kinematics::Data& data, const Eigen::VectorXd& q,
                               const std::vector<int>& frame_ids, const std::vector<kinematics::SE3>& targets,
                               Eigen::VectorXd* gradient) {
    kinematics::checkConfigurationSize(model, q.size());
    check_pose_frames(model, frame_ids, targets);
    // One of the two passes must run before the loop, because updateFramePlacement builds on the
    // joint placements in `data`.
    if (gradient) {
        kinematics::computeJointJacobians(model, data, q);
        // Sizes the caller's vector as well as clearing it; the loop only adds to it.
        gradient->setZero(model.nv);
    } else {
        kinematics::forwardKinematics(model, data, q);
    }
    double error = 0.0;
    kinematics::Matrix6xd J(6, model.nv);
    for (std::size_t i = 0; i < frame_ids.size(); ++i) {
        const kinematics::SE3& current = kinematics::updateFramePlacement(model, data, frame_ids[i]);
        const kinematics::SE3 relative = targets[i].inverse() * current;
        const kinematics::Vector6d e = kinematics::log6(relative);
        error += e.squaredNorm();
        if (gradient) {
            // relative(q + dq) = relative * exp(J_local dq), so d e = Jlog6(relative) J_local dq.
            kinematics::getFrameJacobian(model, data, frame_ids[i], kinematics::ReferenceFrame::LOCAL, J);
            *gradient += 2.0 * (J.transpose() * (kinematics::Jlog6(relative).transpose() * e));
        }
    }
    return error;
}

}  // namespace tarvelkin

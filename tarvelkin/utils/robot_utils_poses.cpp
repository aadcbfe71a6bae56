// Pose matrices from positions and rotations, pose interpolation and relative moves.
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cmath>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

// Counts elements only, so a row or column of three passes as well as a flat array. `what` opens
// the error message, so the caller can tell which input was bad.
Eigen::Vector3d position_of(const NDArray& position, const char* what) {
    if (position.size() != 3)
        throw InvalidArgumentError(std::string(what) + " must have 3 elements, got " + std::to_string(position.size()));
    return Eigen::Vector3d(position[0], position[1], position[2]);
}

// Reads three entries without a check; each caller has tested the shape or size before it gets
// here.
Eigen::Matrix3d rpy_matrix(const std::vector<double>& rpy) { return kinematics::rpyToMatrix(rpy[0], rpy[1], rpy[2]); }

// Reads the nine values row by row: entry (1, 2) comes from flat index 3 * 1 + 2 = 5. The shape
// must already be known to be 3x3.
Eigen::Matrix3d matrix_of(const NDArray& rotation) {
    Eigen::Matrix3d R;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = rotation[static_cast<std::size_t>(3 * r + c)];
    return R;
}

// Starting from the identity leaves the bottom row at 0 0 0 1, which the two block writes do not
// touch.
Eigen::Matrix4d assemble(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = R;
    pose.topRightCorner<3, 1>() = p;
    return pose;
}

}  // namespace

// Takes the scalar part first, the order of Eigen's four-argument constructor. The length need not
// be 1, since it is divided out: (2, 0, 0, 0) gives the identity. Four entries must be present, as
// nothing here checks.
Eigen::Matrix3d quaternion_wxyz_to_matrix(const std::vector<double>& wxyz) {
    Eigen::Quaterniond q(wxyz[0], wxyz[1], wxyz[2], wxyz[3]);
    const double norm = q.norm();
    // A NaN or infinite entry makes the norm non-finite, so it is refused here with the same
    // message as a zero quaternion.
    if (!std::isfinite(norm) || norm == 0.0)
        throw InvalidArgumentError("Found zero norm quaternions in `quat`.");
    return q.normalized().toRotationMatrix();
}

// Takes U * V^T from the singular value decomposition, which drops scale and shear: twice the
// identity comes back as the identity.
Eigen::Matrix3d rotation_from_matrix(const Eigen::Matrix3d& block) {
    if (!block.allFinite()) throw InvalidArgumentError("Rotation matrix has non-finite entries");
    // The orthogonal matrix closest to the block (polar decomposition), with a proper sign.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // D flips the last singular direction when U * V^T is a reflection. Eigen sorts singular
    // values in decreasing order, so the flip falls on the smallest one and changes the block
    // least. For diag(3, 2, -1), U * V^T is diag(1, 1, -1) with determinant -1, and the flip turns
    // it into the identity.
    Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
    if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) D(2, 2) = -1.0;
    return svd.matrixU() * D * svd.matrixV().transpose();
}

// The exact shape picks the reading of `rotation`, so a 1x3 array is refused although it has three
// elements. The position is checked first and its error wins when both are bad.
Eigen::Matrix4d pose_from_position_rotation(const NDArray& position, const NDArray& rotation) {
    const Eigen::Vector3d p = position_of(position, "Position");
    Eigen::Matrix3d R;
    if (rotation.has_shape({3})) {
        R = rpy_matrix(rotation.flat());
    } else if (rotation.has_shape({4})) {
        R = quaternion_wxyz_to_matrix(rotation.flat());
    } else if (rotation.has_shape({3, 3})) {
        // The matrix is copied as given, without the projection that apply_relative_pose runs on
        // its matrices.
        R = matrix_of(rotation);
    } else {
        throw InvalidArgumentError("Rotation must be 3 elements (RPY), 4 elements (quaternion), or 3x3 matrix, got shape " +
                                   py::shape(rotation.shape()));
    }
    return assemble(R, p);
}

Eigen::Matrix4d pose_from_position_quaternion(const NDArray& position, const NDArray& quaternion) {
    const Eigen::Vector3d p = position_of(position, "Position");
    // Only the element count matters here, so a 1x4 array is accepted, unlike in
    // pose_from_position_rotation.
    if (quaternion.size() != 4)
        throw InvalidArgumentError("Quaternion must have 4 elements, got " + std::to_string(quaternion.size()));
    return assemble(quaternion_wxyz_to_matrix(quaternion.flat()), p);
}

Eigen::Matrix4d pose_from_position_rpy(const NDArray& position, const NDArray& rpy) {
    const Eigen::Vector3d p = position_of(position, "Position");
    if (rpy.size() != 3) throw InvalidArgumentError("RPY must have 3 elements, got " + std::to_string(rpy.size()));
    return assemble(rpy_matrix(rpy.flat()), p);
}

// `alpha` is passed on as given; no range is enforced here.
SE3 interpolate_poses(const SE3& current_pose, const SE3& target_pose, double alpha) {
    return kinematics::interpolate(current_pose, target_pose, alpha);
}

// The translation is added along the axes in which the pose is expressed, while the rotation is
// applied about the pose's own axes. With a current yaw of 90 degrees, a relative position of (1,
// 0, 0) still adds 1 to the x entry.
Eigen::Matrix4d apply_relative_pose(const Eigen::Matrix4d& current_pose, const RelativePose& relative) {
    const int rotations = static_cast<int>(relative.relative_rotation.has_value()) +
                          static_cast<int>(relative.relative_quaternion.has_value()) +
                          static_cast<int>(relative.relative_rpy.has_value());
    if (rotations > 1)
        throw InvalidArgumentError("Can only specify one rotation parameter: relative_rotation, relative_quaternion, or relative_rpy");
    Eigen::Matrix4d result = current_pose;
    if (relative.relative_position)
        result.topRightCorner<3, 1>() += position_of(*relative.relative_position, "Relative position");
    // Without a relative rotation the current rotation block is returned untouched, not projected.
    if (rotations == 0) return result;

    // The current rotation is read before the relative one for `relative_rotation` and
    // `relative_rpy`, after it for `relative_quaternion`: with a bad current pose and a bad relative
    // rotation, that decides which of the two is reported.
    Eigen::Matrix3d C;
    Eigen::Matrix3d R;
    if (relative.relative_rotation) {
        C = rotation_from_matrix(current_pose.topLeftCorner<3, 3>());
        const NDArray& rotation = *relative.relative_rotation;
        if (rotation.has_shape({3})) {
            R = rpy_matrix(rotation.flat());
        } else if (rotation.has_shape({4})) {
            R = quaternion_wxyz_to_matrix(rotation.flat());
        } else if (rotation.has_shape({3, 3})) {
            // The relative matrix is projected too, so that both factors of the product below are
            // proper rotations.
            R = rotation_from_matrix(matrix_of(rotation));
        } else {
            throw InvalidArgumentError(
                "Relative rotation must be 3 elements (RPY),4 elements (quaternion), or 3x3 matrix, got shape " +
                py::shape(rotation.shape()));
        }
    } else if (relative.relative_quaternion) {
        if (relative.relative_quaternion->size() != 4)
            throw InvalidArgumentError("Relative quaternion must have 4 elements, got " +
                                       std::to_string(relative.relative_quaternion->size()));
        R = quaternion_wxyz_to_matrix(relative.relative_quaternion->flat());
        C = rotation_from_matrix(current_pose.topLeftCorner<3, 3>());
    } else {
        // The size is checked before the current rotation is read, whereas a bad shape of
        // `relative_rotation` is reported only after it.
        if (relative.relative_rpy->size() != 3)
            throw InvalidArgumentError("Relative RPY must have 3 elements, got " + std::to_string(relative.relative_rpy->size()));
        C = rotation_from_matrix(current_pose.topLeftCorner<3, 3>());
        R = rpy_matrix(relative.relative_rpy->flat());
    }
    // The relative rotation stands on the right, so it turns about the current axes; R * C would
    // turn about the fixed ones.
    result.topLeftCorner<3, 3>() = C * R;
    return result;
}

}  // namespace tarvelkin

#include "tarvelkin/plan/saddle_escape.hpp"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin {
namespace {

// Finite-difference step of the Hessian, in radians: the error's third-order terms make an error
// of order h^2 in it, rounding one of order eps f / h^2; both are far below the curvature that a
// centimetre of target distance gives a stretched arm.
constexpr double kDifferenceStep = 1e-4;
// An eigenvalue counts as negative below this fraction of the largest magnitude: the Hessian's
// null directions (the arms' redundancy) come out as rounding-sized values of either sign.
constexpr double kNegativeCurvature = 1e-6;
// At most this many negative directions are combined (two arms, and one spare), each with an
// eigenvalue of at least half the most negative one: directions of one eigenspace, up to the
// asymmetry of the two arms' errors, whose basis the eigen-solver picks at random. A direction
// left out is taken at the next stall.
constexpr int kMostDirections = 3;
constexpr double kDegenerate = 0.5;
// Room within the limits beyond which a direction counts as unlimited, in radians: an elbow bend
// of a radian already brings a hand a quarter of the arm's length toward its shoulder, more than
// any move that needs an escape asks for.
constexpr double kUsefulRoom = 1.0;

// How far q may move along s d (s = +1 or -1) before some joint leaves its limits.
double room_along(const RobotWrapper& robot, const Eigen::VectorXd& q, const Eigen::VectorXd& d, double s) {
    double room = std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < q.size(); ++i) {
        const double rate = s * d(i);
        if (rate > 0.0) room = std::min(room, (robot.model.upperPositionLimit(i) - q(i)) / rate);
        else if (rate < 0.0) room = std::min(room, (robot.model.lowerPositionLimit(i) - q(i)) / rate);
    }
    return std::max(room, 0.0);
}

}  // namespace

double scaled_pose_error(const RobotWrapper& robot, kinematics::Data& data, const Eigen::VectorXd& q,
                         const std::vector<int>& frame_ids, const std::vector<SE3>& targets, double position_scale,
                         double rotation_scale) {
    kinematics::forwardKinematics(robot.model, data, q);
    double total = 0.0;
    for (std::size_t k = 0; k < frame_ids.size(); ++k) {
        const SE3& pose = kinematics::updateFramePlacement(robot.model, data, frame_ids[k]);
        const double position = (pose.translation - targets[k].translation).norm() / position_scale;
        const double rotation = kinematics::log3(targets[k].rotation.transpose() * pose.rotation).norm() / rotation_scale;
        total += position * position + rotation * rotation;
    }
    return 0.5 * total;
}

std::optional<std::vector<Eigen::VectorXd>> saddle_escape(const RobotWrapper& robot, const Eigen::VectorXd& q,
                                                          const std::vector<std::string>& frames,
                                                          const FramePoseMap& targets, const SaddleEscapeOptions& options,
                                                          const std::function<bool(const Eigen::VectorXd&)>& progress) {
    const Eigen::Index n = q.size();
    if (n == 0 || robot.model.nq != robot.model.nv || n != robot.model.nq || !q.allFinite()) return std::nullopt;
    std::vector<int> frame_ids;
    std::vector<SE3> goal;
    for (const auto& frame : frames) {
        frame_ids.push_back(robot.model.getFrameId(frame));
        goal.push_back(targets.at(frame));
    }
    kinematics::Data data(robot.model);
    auto error = [&](const Eigen::VectorXd& at) {
        return scaled_pose_error(robot, data, at, frame_ids, goal, options.position_scale, options.rotation_scale);
    };

    const double h = kDifferenceStep;
    const double f0 = error(q);
    Eigen::MatrixXd hessian(n, n);
    Eigen::VectorXd probe = q;
    for (Eigen::Index i = 0; i < n; ++i) {
        probe(i) = q(i) + h;
        const double up = error(probe);
        probe(i) = q(i) - h;
        const double down = error(probe);
        probe(i) = q(i);
        hessian(i, i) = (up - 2.0 * f0 + down) / (h * h);
        for (Eigen::Index j = 0; j < i; ++j) {
            double sum = 0.0;
            for (const double si : {1.0, -1.0})
                for (const double sj : {1.0, -1.0}) {
                    probe(i) = q(i) + si * h;
                    probe(j) = q(j) + sj * h;
                    sum += si * sj * error(probe);
                }
            probe(i) = q(i);
            probe(j) = q(j);
            hessian(i, j) = hessian(j, i) = sum / (4.0 * h * h);
        }
    }
    if (!hessian.allFinite()) return std::nullopt;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(hessian);
    if (eigen.info() != Eigen::Success) return std::nullopt;
    const double largest = eigen.eigenvalues().cwiseAbs().maxCoeff();
    if (!(eigen.eigenvalues()(0) < -kNegativeCurvature * largest)) return std::nullopt;
    int negative = 1;
    while (negative < std::min<Eigen::Index>(n, kMostDirections) &&
           eigen.eigenvalues()(negative) <= kDegenerate * eigen.eigenvalues()(0))
        ++negative;

    // Two stretched arms give two equal negative eigenvalues, whose eigenvectors may mix the arms
    // (one elbow bending, the other over-stretching against its limit). So every combination of
    // the (near-)equal most negative directions with weights -1, 0, 1 is a candidate, each scaled
    // to a largest joint change of 1; the one kept lowers the quadratic model the most over the
    // room it has within the limits (-curvature room^2, the room counted up to kUsefulRoom).
    Eigen::VectorXd best_direction;
    double best_score = 0.0;
    int combinations = 1;
    for (int k = 0; k < negative; ++k) combinations *= 3;
    for (int code = 1; code < combinations; ++code) {
        Eigen::VectorXd direction = Eigen::VectorXd::Zero(n);
        for (int k = 0, c = code; k < negative; ++k, c /= 3)
            direction += static_cast<double>(c % 3 == 2 ? -1 : c % 3) * eigen.eigenvectors().col(k);
        const double size = direction.cwiseAbs().maxCoeff();
        if (!(size > 0.0)) continue;
        direction /= size;
        const double curvature = direction.dot(hessian * direction);
        const double room = std::min(room_along(robot, q, direction, 1.0), kUsefulRoom);
        const double score = -curvature * room * room;
        if (curvature < 0.0 && score > best_score) {
            best_score = score;
            best_direction = std::move(direction);
        }
    }
    if (best_direction.size() == 0) return std::nullopt;

    // The shortest of the lengths step, 2 step, 4 step, ... (within the room) whose end the caller
    // counts as progress. Off the saddle itself (a joint held on the far side of the singularity by
    // its limit) the error first rises along the direction and falls only past the saddle.
    const double room = room_along(robot, q, best_direction, 1.0);
    for (double length = options.step; length <= std::min(room, kUsefulRoom); length *= 2.0) {
        const Eigen::VectorXd end = q + length * best_direction;
        if (!progress(end)) continue;
        const int pieces = static_cast<int>(std::ceil(length / options.step - 1e-9));
        std::vector<Eigen::VectorXd> path;
        for (int i = 1; i <= pieces; ++i)
            path.push_back((q + (length * i / pieces) * best_direction)
                               .cwiseMax(robot.model.lowerPositionLimit)
                               .cwiseMin(robot.model.upperPositionLimit));
        return path;
    }
    return std::nullopt;
}

}  // namespace tarvelkin

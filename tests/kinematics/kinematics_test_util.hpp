// Helpers shared by the kinematics tests: fixture paths, seeded random configurations and the
// finite-difference twists of frame placements.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace kin_test {

namespace kin = tarvelkin::kinematics;

// TARVELKIN_TEST_FIXTURES has to be defined by the build as a string. Wrapping it in std::string
// first is what lets the + operators join a macro literal with the path.
inline std::string fixture(const std::string& name) {
    return std::string(TARVELKIN_TEST_FIXTURES) + "/kinematics/" + name;
}

// Keeps only the first half of the loader's result, the kinematic model; the second half is
// dropped.
inline kin::Model loadModel(const std::string& name) { return kin::buildModelsFromUrdf(fixture(name)).first; }

// Uniform in the limits; unbounded coordinates in [-pi, pi].
inline Eigen::VectorXd randomConfiguration(const kin::Model& model, std::mt19937& rng) {
    Eigen::VectorXd q(model.nq);
    for (int i = 0; i < model.nq; ++i) {
        // Each bound is tested separately, so a half-bounded coordinate keeps its finite side:
        // (-inf, 1] is drawn from [-pi, 1].
        double lo = model.lowerPositionLimit(i);
        double hi = model.upperPositionLimit(i);
        if (!std::isfinite(lo)) lo = -std::numbers::pi;
        if (!std::isfinite(hi)) hi = std::numbers::pi;
        // One draw per coordinate in index order, so the seed together with the limits fixes q.
        q(i) = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    return q;
}

// A fresh Data on each call keeps earlier evaluations from influencing the result.
inline kin::SE3 framePlacement(const kin::Model& model, int frame_id, const Eigen::VectorXd& q) {
    kin::Data data(model);
    kin::framesForwardKinematics(model, data, q);
    return data.oMf[static_cast<std::size_t>(frame_id)];
}

// Central differences of the frame placement along each coordinate, expressed in `rf`.
inline kin::Matrix6xd finiteDifferenceJacobian(const kin::Model& model, int frame_id, const Eigen::VectorXd& q,
                                               kin::ReferenceFrame rf, double h = 1e-6) {
    kin::Matrix6xd J(6, model.nv);
    const kin::SE3 M = framePlacement(model, frame_id, q);
    for (int i = 0; i < model.nv; ++i) {
        Eigen::VectorXd qp = q, qm = q;
        qp(i) += h;
        qm(i) -= h;
        const kin::SE3 Mp = framePlacement(model, frame_id, qp);
        const kin::SE3 Mm = framePlacement(model, frame_id, qm);
        switch (rf) {
            case kin::ReferenceFrame::LOCAL:
                // M.inverse() on the left measures the small step in the frame's own axes; WORLD
                // puts it on the right to get the spatial twist instead. Both logs are taken close
                // to the identity, away from the half-turn where a rotation log becomes ambiguous.
                J.col(i) = (kin::log6(M.inverse() * Mp) - kin::log6(M.inverse() * Mm)) / (2 * h);
                break;
            case kin::ReferenceFrame::WORLD:
                J.col(i) = (kin::log6(Mp * M.inverse()) - kin::log6(Mm * M.inverse())) / (2 * h);
                break;
            case kin::ReferenceFrame::LOCAL_WORLD_ALIGNED: {
                const kin::Vector6d local = (kin::log6(M.inverse() * Mp) - kin::log6(M.inverse() * Mm)) / (2 * h);
                // The linear part is the plain velocity of the frame origin in world axes, which
                // is neither of the other two twists. The angular part is the LOCAL one turned
                // into world axes.
                J.col(i).head<3>() = (Mp.translation - Mm.translation) / (2 * h);
                J.col(i).tail<3>() = M.rotation * local.tail<3>();
                break;
            }
        }
    }
    return J;
}

}  // namespace kin_test

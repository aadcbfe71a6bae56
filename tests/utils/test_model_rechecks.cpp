// The three quilo models re-checked against independent computations at seeded random
// configurations: frame Jacobians against central differences of forward kinematics, reduced models
// against the full model at the locked values, and sampled states against the limits and the
// collision check.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>
#include <set>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/diffik/configuration.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

using namespace tarvelkin;
namespace kin = tarvelkin::kinematics;

namespace {

struct ModelFiles {
    const char* entry;
    std::filesystem::path urdf, srdf;
};

// `at` throws on a missing key, so a renamed entry stops the tests instead of yielding empty
// paths. Two models load their collision_spheres_urdf and quilo_rc1 loads its urdf.
std::vector<ModelFiles> quilo_models() {
    const auto& h = halvorn_urdf::robots().humanoid;
    return {{"quilo_1", h.at("quilo_1").quilo.collision_spheres_urdf, h.at("quilo_1").quilo.srdf},
            {"quilo_rc1", h.at("quilo_rc1").quilo.urdf, h.at("quilo_rc1").quilo.srdf},
            {"quilo_rc2", h.at("quilo_rc2").quilo.collision_spheres_urdf, h.at("quilo_rc2").quilo.srdf}};
}

// Draws each coordinate on its own between its limits, with -3 or 3 standing in for a bound that
// is not finite: limits of -inf and 1.5 give a draw between -3 and 1.5. The distribution needs lo
// <= hi after that replacement.
Eigen::VectorXd rand_q(const kin::Model& m, std::mt19937& rng) {
    Eigen::VectorXd q(m.nq);
    for (int i = 0; i < m.nq; ++i) {
        double lo = m.lowerPositionLimit(i), hi = m.upperPositionLimit(i);
        if (!std::isfinite(lo)) lo = -3;
        if (!std::isfinite(hi)) hi = 3;
        q(i) = std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    return q;
}


}  // namespace

TEST(ModelRechecks, FrameJacobiansMatchCentralDifferencesOfForwardKinematics) {
    std::mt19937 rng(917331);
    for (const auto& files : quilo_models()) {
        SCOPED_TRACE(files.entry);
        auto robot = load_robot(files.urdf, files.srdf);
        const auto& m = robot->model;
        std::vector<int> frames;
        for (const char* f : {"L_ee", "R_ee"}) frames.push_back(m.getFrameId(f));
        // uniform_int_distribution includes both ends, hence nframes() - 1. A frame drawn twice is
        // merely checked twice.
        for (int k = 0; k < 4; ++k) frames.push_back(std::uniform_int_distribution<int>(0, m.nframes() - 1)(rng));
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::VectorXd q = rand_q(m, rng);
            kin::Data data(m);
            for (int fid : frames) {
                const kin::Matrix6xd Jl = kin::computeFrameJacobian(m, data, q, fid, kin::ReferenceFrame::LOCAL);
                const kin::Matrix6xd Jw = kin::computeFrameJacobian(m, data, q, fid, kin::ReferenceFrame::LOCAL_WORLD_ALIGNED);
                const kin::Matrix6xd Jo = kin::computeFrameJacobian(m, data, q, fid, kin::ReferenceFrame::WORLD);
                // The truncation error of a central difference shrinks with h squared while
                // rounding grows as 1 / h; at this step both stay well under the tolerance of 1e-6
                // used below.
                const double h = 1e-6;
                for (int j = 0; j < m.nv; ++j) {
                    // Column j is compared with a step in coordinate j, which needs position and
                    // velocity indices to coincide for these models.
                    Eigen::VectorXd qp = q, qm = q;
                    qp(j) += h;
                    qm(j) -= h;
                    kin::Data dp(m), dm(m);
                    kin::framesForwardKinematics(m, dp, qp);
                    kin::framesForwardKinematics(m, dm, qm);
                    const kin::SE3 Tp = dp.oMf[fid], Tm = dm.oMf[fid];
                    // Tm.inverse() * Tp is the motion over the whole 2h step seen from the frame
                    // itself, so its logarithm divided by 2h is the twist in the frame's own axes,
                    // linear part first.
                    const Eigen::Matrix<double, 6, 1> loc = kin::log6(Tm.inverse() * Tp) / (2 * h);
                    EXPECT_LT((loc - Jl.col(j)).norm(), 1e-6) << "frame " << m.frames[fid].name << " joint " << j;
                    // LOCAL_WORLD_ALIGNED: the frame origin's velocity and the angular velocity in world axes.
                    Eigen::Matrix<double, 6, 1> wa;
                    wa.head<3>() = (Tp.translation - Tm.translation) / (2 * h);
                    // With the transpose on the right the rotation axis comes out in world
                    // coordinates; Tm.rotation.transpose() * Tp.rotation would give it in the
                    // frame's axes.
                    Eigen::AngleAxisd aa(Tp.rotation * Tm.rotation.transpose());
                    wa.tail<3>() = aa.axis() * aa.angle() / (2 * h);
                    EXPECT_LT((wa - Jw.col(j)).norm(), 1e-6);
                    // WORLD: the same twist seen at the world origin.
                    Eigen::Matrix<double, 6, 1> wo;
                    wo.tail<3>() = wa.tail<3>();
                    // The midpoint stands for the frame origin at q itself, with an error of order
                    // h squared.
                    const Eigen::Vector3d p = (Tp.translation + Tm.translation) / 2;
                    // A frame at p = (1, 0, 0) turning about the world z axis at rate 1 moves at
                    // (0, 1, 0); the cross product is also (0, 1, 0), so the linear part at the
                    // world origin is 0.
                    wo.head<3>() = wa.head<3>() - wa.tail<3>().cross(p);
                    EXPECT_LT((wo - Jo.col(j)).norm(), 1e-6);
                }
            }
            // The differential-IK configuration hands out the same LOCAL Jacobian.
            diffik::Configuration conf(m, robot->data, q, &robot->collision_model, &robot->collision_data, 0.0);
            for (int fid : frames) {
                kin::Matrix6xd J;
                conf.get_frame_jacobian(fid, J);
                const kin::Matrix6xd Jl = kin::computeFrameJacobian(m, data, q, fid, kin::ReferenceFrame::LOCAL);
                // No finite difference enters on either side, so the tolerance can be far tighter
                // than 1e-6.
                EXPECT_LT((J - Jl).norm(), 1e-12);
            }
        }
    }
}

// Random halves of the joints locked at random values: every frame and every collision geometry
// stands where the full model puts it, and a colliding pair of the reduced model collides in the
// full one.
TEST(ModelRechecks, ReducedModelsStandWhereTheFullModelStandsAtTheLockedValues) {
    std::mt19937 rng(4401);
    for (const auto& files : quilo_models()) {
        SCOPED_TRACE(files.entry);
        auto robot = load_robot(files.urdf, files.srdf);
        const auto& m = robot->model;
        const auto names = get_joint_names(*robot);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<std::string> lock;
            // A coin flip decides for each joint, so the list can come out empty or hold every
            // joint.
            for (const auto& n : names)
                if (std::bernoulli_distribution(0.5)(rng)) lock.push_back(n);
            const Eigen::VectorXd qfull = rand_q(m, rng);
            auto reduced = build_reduced_order_robot(robot, lock, qfull);
            ASSERT_EQ(reduced->nq(), m.nq - static_cast<int>(lock.size()));
            Eigen::VectorXd qr(reduced->nq());
            const auto rnames = get_joint_names(*reduced);
            // Locking a joint shifts the indices of those after it, so the full index is looked up
            // by name while i follows the reduced order.
            for (std::size_t i = 0; i < rnames.size(); ++i) qr(i) = qfull(get_q_idx_from_joint_name(*robot, rnames[i]));
            const auto lf = get_joint_position_limits(*robot);
            const auto lr = get_joint_position_limits(*reduced);
            for (const auto& n : rnames) EXPECT_EQ(lf.at(n), lr.at(n)) << n;
            std::vector<std::string> fnames;
            for (const auto& f : m.frames) fnames.push_back(f.name);
            const auto pf = compute_fk(*robot, qfull, fnames, false);
            const auto pr = compute_fk(*reduced, qr, fnames, false);
            for (const auto& n : fnames) EXPECT_TRUE(pf.at(n).isApprox(pr.at(n), 1e-10)) << n;
            // The returned data belongs to the new pair list and has to replace the old data
            // before the collision check below.
            reduced->collision_data = process_collision_pairs(reduced->model, reduced->collision_model, files.srdf.string());
            kin::Data df(m), dr(reduced->model);
            kin::GeometryData gf(robot->collision_model), gr(reduced->collision_model);
            kin::updateGeometryPlacements(m, df, robot->collision_model, gf, qfull);
            kin::updateGeometryPlacements(reduced->model, dr, reduced->collision_model, gr, qr);
            ASSERT_EQ(gf.oMg.size(), gr.oMg.size());
            for (std::size_t g = 0; g < gf.oMg.size(); ++g) {
                // Geometries are matched by name because their order may differ between the two
                // models; the index must be valid before it is used on gr.oMg.
                const int gid = reduced->collision_model.getGeometryId(robot->collision_model.geometryObjects[g].name);
                ASSERT_GE(gid, 0);
                EXPECT_TRUE(gf.oMg[g].isApprox(gr.oMg[gid], 1e-10)) << robot->collision_model.geometryObjects[g].name;
            }
            const auto cf = check_collisions_at_state(*robot, qfull, 0.0, false);
            const auto cr = check_collisions_at_state(*reduced, qr, 0.0, false);
            // One direction only: a pair that collides just in the full model raises no failure.
            // std::find also needs both names in the same order.
            for (const auto& p : cr.colliding_links) {
                const bool in_full = std::find(cf.colliding_links.begin(), cf.colliding_links.end(), p) != cf.colliding_links.end();
                EXPECT_TRUE(in_full) << p.first << " " << p.second;
            }
        }
    }
}

TEST(ModelRechecks, SampledStatesLieWithinTheLimitsAndCollisionFreeOnesPassTheFullCheck) {
    // sample_states is given no generator, so repeatability has to come from the library's own
    // seed.
    seed_random(20261217);
    for (const auto& files : quilo_models()) {
        SCOPED_TRACE(files.entry);
        auto robot = load_robot(files.urdf, files.srdf);
        const auto s = sample_states(*robot, {false, 100, 60.0});
        // The row count is asserted first because the loops below would pass on an empty matrix.
        ASSERT_EQ(s.rows(), 100);
        for (int r = 0; r < s.rows(); ++r)
            for (int c = 0; c < s.cols(); ++c) {
                EXPECT_GE(s(r, c), robot->model.lowerPositionLimit(c));
                EXPECT_LE(s(r, c), robot->model.upperPositionLimit(c));
            }
        const auto f = sample_states(*robot, {true, 10, 30.0});
        ASSERT_EQ(f.rows(), 10);
        for (int r = 0; r < f.rows(); ++r) {
            EXPECT_FALSE(check_collisions_at_state(*robot, f.row(r).transpose(), 0.0, false).is_collision_present);
            for (int c = 0; c < f.cols(); ++c) {
                EXPECT_GE(f(r, c), robot->model.lowerPositionLimit(c));
                EXPECT_LE(f(r, c), robot->model.upperPositionLimit(c));
            }
        }
    }
}

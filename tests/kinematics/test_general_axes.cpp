// Kinematics on a model without shortcuts: quilo-1's tree with a random rotation on every joint
// origin and a random axis on every joint, full and with the default joints frozen.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kinematics_test_util.hpp"
#include "tarvelkin/kinematics/model.hpp"

namespace kin = tarvelkin::kinematics;
using kin_test::loadModel;

namespace {

// Frames as a plain product of placements and axis-angle rotations, joint by joint.
std::vector<Eigen::Isometry3d> referenceFrames(const kin::Model& model, const Eigen::VectorXd& q) {
    // Slot 0 stands for the universe and stays the identity, so joints whose parent is 0 need no
    // special case.
    std::vector<Eigen::Isometry3d> oMi(static_cast<std::size_t>(model.njoints), Eigen::Isometry3d::Identity());
    const auto iso = [](const kin::SE3& M) {
        Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
        out.linear() = M.rotation;
        out.translation() = M.translation;
        return out;
    };
    // A single ascending pass is enough only because a parent's id is lower than its child's;
    // otherwise oMi of the parent would still be the identity here.
    for (int j = 1; j < model.njoints; ++j) {
        const auto k = static_cast<std::size_t>(j);
        const double qj = q(model.idx_qs[k]);
        Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
        if (model.jointTypes[k] == kin::JointType::Prismatic) {
            motion.translation() = qj * model.jointAxes[k];
        } else {
            // Whatever is not prismatic is treated as a rotation. AngleAxisd expects a unit axis,
            // so jointAxes must already be normalized.
            motion.linear() = Eigen::AngleAxisd(qj, model.jointAxes[k]).toRotationMatrix();
        }
        // The fixed placement comes before the motion, so the axis is read in the joint's own
        // frame after the placement's rotation.
        oMi[k] = oMi[static_cast<std::size_t>(model.parents[k])] * iso(model.jointPlacements[k]) * motion;
    }
    std::vector<Eigen::Isometry3d> oMf;
    // Frame placements are relative to the parent joint, not to the parent frame, so no walk along
    // the frame chain is needed.
    for (const kin::Frame& frame : model.frames) oMf.push_back(oMi[static_cast<std::size_t>(frame.parentJoint)] * iso(frame.placement));
    return oMf;
}

// The member initializer loads `full` before the constructor body runs, so the body can look up
// joints in it and build `reduced` from it.
struct GeneralModels {
    kin::Model full = loadModel("quilo_1_general_axes.urdf");
    kin::Model reduced;
    Eigen::VectorXd reference;
    GeneralModels() {
        std::vector<int> ids;
        for (const char* name : {"head_j1", "head_j2", "head_j3", "torso_j1", "torso_j2", "torso_j3", "L_ff_j1", "L_th_j2",
                                 "R_mf_j1", "R_mf_j2", "B_wheel_j1", "L_wheel_j2"}) {
            // EXPECT rather than ASSERT, because ASSERT macros return from the enclosing function
            // in a way a constructor does not allow.
            EXPECT_TRUE(full.existJointName(name)) << name;
            ids.push_back(full.getJointId(name));
        }
        std::mt19937 rng(7);
        // The frozen joints take their values from this configuration of the full model, so it
        // needs full.nq entries, not the reduced count.
        reference = kin_test::randomConfiguration(full, rng);
        reduced = kin::buildReducedModel(full, ids, reference);
    }
};

}  // namespace

// Compares the library's placements with referenceFrames, which shares no kinematics code with it,
// on both the full and the reduced model.
TEST(GeneralAxes, EveryFramePlacementMatchesThePlainProduct) {
    const GeneralModels m;
    std::mt19937 rng(11);
    for (const kin::Model* model : {&m.full, &m.reduced}) {
        // One Data serves all five trials, so a value left over from an earlier configuration
        // would show up as a mismatch.
        kin::Data data(*model);
        for (int trial = 0; trial < 5; ++trial) {
            const Eigen::VectorXd q = kin_test::randomConfiguration(*model, rng);
            kin::framesForwardKinematics(*model, data, q);
            const auto expected = referenceFrames(*model, q);
            for (int f = 0; f < model->nframes(); ++f) {
                const kin::SE3& M = data.oMf[static_cast<std::size_t>(f)];
                const Eigen::Isometry3d& E = expected[static_cast<std::size_t>(f)];
                EXPECT_LT((M.rotation - E.linear()).norm(), 1e-13) << model->frames[static_cast<std::size_t>(f)].name;
                EXPECT_LT((M.translation - E.translation()).norm(), 1e-13) << model->frames[static_cast<std::size_t>(f)].name;
                // The single-frame update gives the same placement.
                EXPECT_TRUE(kin::updateFramePlacement(*model, data, f).isApprox(M, 1e-15));
            }
        }
    }
}

TEST(GeneralAxes, FrameJacobiansMatchFiniteDifferencesAndTheJointJacobianPath) {
    const GeneralModels m;
    std::mt19937 rng(13);
    for (const kin::Model* model : {&m.full, &m.reduced}) {
        kin::Data data(*model), two_step(*model);
        kin::Matrix6xd J(6, model->nv), J_two_step;
        // J already has its final size, so the calls below should write into this same buffer. The
        // pointer is compared after all frames and reference frames have been run.
        const double* storage = J.data();
        for (const char* name : {"L_ee", "R_ee_joint", "L_arm_j4", "R_mf_l2", "head_l3", "universe"}) {
            const int f = model->getFrameId(name);
            // Stops the test when the lookup yields an index past the frames, since f is used to
            // index oMf below.
            ASSERT_LT(f, model->nframes()) << name;
            const Eigen::VectorXd q = kin_test::randomConfiguration(*model, rng);
            // Run once per configuration; the three reference frames below are then all read from
            // this same joint Jacobian state.
            kin::computeJointJacobians(*model, two_step, q);
            for (const auto rf : {kin::ReferenceFrame::LOCAL, kin::ReferenceFrame::WORLD,
                                  kin::ReferenceFrame::LOCAL_WORLD_ALIGNED}) {
                const std::string label = std::string(name) + " rf " + std::to_string(static_cast<int>(rf)) +
                                          (model == &m.full ? " full" : " reduced");
                kin::computeFrameJacobian(*model, data, q, f, rf, J);
                // The tolerance is loose because central differences with a step of 1e-6 carry
                // rounding error; the two analytic paths below are held to exact equality instead.
                EXPECT_LT((J - kin_test::finiteDifferenceJacobian(*model, f, q, rf)).norm(), 1e-7) << label;
                kin::getFrameJacobian(*model, two_step, f, rf, J_two_step);
                EXPECT_TRUE(J == J_two_step) << label;
                // No forward kinematics call is made on `data` in this test, so the placement
                // being right shows that computeFrameJacobian updates it for the frame asked for.
                EXPECT_TRUE(data.oMf[static_cast<std::size_t>(f)].isApprox(kin_test::framePlacement(*model, f, q), 1e-15))
                    << label;
            }
        }
        EXPECT_EQ(J.data(), storage) << "the Jacobian was reallocated";
    }
}

// Data made for one model and handed another of the same sizes (quilo-1 and its general-axis twin
// have the same joints and frames) must compute for the model it is given.
TEST(GeneralAxes, DataFollowsTheModelItIsGiven) {
    const kin::Model general = loadModel("quilo_1_general_axes.urdf");
    const kin::Model quilo =
        kin::buildModelsFromUrdf(std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/quilo.collision_spheres.urdf")
            .first;
    // The same q and the same frame indices are used on both models, so differing sizes would make
    // the comparisons meaningless or read out of range.
    ASSERT_EQ(quilo.njoints, general.njoints);
    ASSERT_EQ(quilo.nframes(), general.nframes());
    std::mt19937 rng(17);
    const Eigen::VectorXd q = kin_test::randomConfiguration(general, rng);
    const int ee = general.getFrameId("L_ee");
    kin::Data shared(quilo);
    // Switching there and back again also catches a Data that adapts once but then keeps the
    // second model's values.
    for (const kin::Model* model : {&quilo, &general, &quilo}) {
        kin::framesForwardKinematics(*model, shared, q);
        kin::Data fresh(*model);
        kin::framesForwardKinematics(*model, fresh, q);
        for (int f = 0; f < model->nframes(); ++f) {
            // A tolerance of 0.0 leaves no room for rounding: reused and fresh Data have to run
            // the same arithmetic.
            EXPECT_TRUE(shared.oMf[static_cast<std::size_t>(f)].isApprox(fresh.oMf[static_cast<std::size_t>(f)], 0.0))
                << model->name << " " << model->frames[static_cast<std::size_t>(f)].name;
        }
        EXPECT_TRUE(kin::computeFrameJacobian(*model, shared, q, ee) == kin::computeFrameJacobian(*model, fresh, q, ee))
            << model->name;
    }
}

// Data made for the model that lived in a variable before follows the one assigned into it (same
// sizes, other axes and placements), also when a reduction is assigned into the same variable.
TEST(GeneralAxes, DataFollowsAModelAssignedIntoItsVariable) {
    const GeneralModels g;
    const kin::Model quilo =
        kin::buildModelsFromUrdf(std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/quilo_1/quilo.urdf").first;
    ASSERT_EQ(quilo.njoints, g.full.njoints);
    ASSERT_EQ(quilo.nframes(), g.full.nframes());
    std::mt19937 rng(23);
    const Eigen::VectorXd q = kin_test::randomConfiguration(g.full, rng);
    // Folds the deviation of all frames into one number, so each step reports a single failure
    // labelled with `what`.
    auto expect_reference = [](const kin::Model& model, const kin::Data& data, const Eigen::VectorXd& at, const char* what) {
        const auto expected = referenceFrames(model, at);
        double worst = 0.0;
        for (int f = 0; f < model.nframes(); ++f) {
            const kin::SE3& M = data.oMf[static_cast<std::size_t>(f)];
            const Eigen::Isometry3d& E = expected[static_cast<std::size_t>(f)];
            worst = std::max({worst, (M.rotation - E.linear()).norm(), (M.translation - E.translation()).norm()});
        }
        EXPECT_LT(worst, 1e-13) << what;
    };

    // The variable keeps its address while its contents change below, so a Data that recognized
    // its model by address and sizes alone would go on using the old axes and placements.
    kin::Model m = quilo;
    kin::Data d(m);
    kin::framesForwardKinematics(m, d, q);
    expect_reference(m, d, q, "before");
    m = g.full;
    kin::framesForwardKinematics(m, d, q);
    expect_reference(m, d, q, "after copy-assignment");
    m = quilo;
    kin::framesForwardKinematics(m, d, q);
    expect_reference(m, d, q, "after the first model came back");

    // These ids are looked up in quilo but also used to reduce g.full further down, which relies
    // on both models numbering their joints alike.
    std::vector<int> ids;
    for (const char* name : {"head_j1", "torso_j2", "L_wheel_j2"}) ids.push_back(quilo.getJointId(name));
    kin::Model reduced = kin::buildReducedModel(quilo, ids, q);
    kin::Data rd(reduced);
    const Eigen::VectorXd qr = kin_test::randomConfiguration(reduced, rng);
    kin::framesForwardKinematics(reduced, rd, qr);
    expect_reference(reduced, rd, qr, "reduced");
    // Assigning from a temporary goes through move assignment where the type has one, a different
    // route from the copies made into `m` above.
    reduced = kin::buildReducedModel(g.full, ids, q);
    kin::framesForwardKinematics(reduced, rd, qr);
    expect_reference(reduced, rd, qr, "after a reduction was moved into the same variable");
    // The Jacobian path re-plans too.
    reduced = kin::buildReducedModel(quilo, ids, q);
    const int frame = reduced.getFrameId("L_ee");
    // `rd` was last used with the reduction of g.full, and no forward kinematics runs in between,
    // so the Jacobian call itself has to notice the changed model.
    const kin::Matrix6xd J = kin::computeFrameJacobian(reduced, rd, qr, frame, kin::ReferenceFrame::WORLD);
    kin::Data fresh(reduced);
    EXPECT_TRUE(J.isApprox(kin::computeFrameJacobian(reduced, fresh, qr, frame, kin::ReferenceFrame::WORLD), 1e-14));
}

// The joint-space IK program's structured derivatives on quilo-1 with its torso active: the
// gradient, the Jacobian (read through its sparse structure, as Ipopt reads it) and the Lagrangian
// Hessian against central differences and against forward-mode differentiation of the whole
// evaluation at random configurations; at the start, where the arms hang parallel (rows on the
// denominator floor with line parameters at a clamp), and at other configurations with parallel
// arms, every Jacobian entry against the one-sided differences and the smooth rows against central
// differences; and the program's values on a fixed table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/kinematics/forward_kinematics.hxx"
#include "tests/global_ik/global_ik_test_support.hpp"

namespace tarvelkin {
namespace {

using joint_ik::AD2Scalar;
using joint_ik::ADScalar;

// A configuration spread over the bounds: coordinate i at fraction (offset + step i) mod 1.
Eigen::VectorXd spread_q(const kinematics::Model& model, double offset, double step) {
    Eigen::VectorXd q(model.nq);
    for (int i = 0; i < model.nq; ++i) {
        const double f = std::fmod(offset + step * i, 1.0);
        q(i) = model.lowerPositionLimit(i) + f * (model.upperPositionLimit(i) - model.lowerPositionLimit(i));
    }
    return q;
}

// ---- The program ---------------------------------------------------------------------------------

class TorsoAndArms : public ::testing::Test {
protected:
    void SetUp() override {
        const RobotSetup setup = test_support::quilo_1_torso_arms_setup();
        robot = setup.robot;
        start = setup.qpos;
        solver = std::make_unique<GlobalCasadiJointIKSolver>(robot, std::make_shared<GlobalCasadiJointIKConfig>(), start);
        targets = test_support::pose_targets(*robot, spread_q(robot->model, 0.55, 0.23), {"L_ee", "R_ee"});
        program = solver->build_program(targets);
        lambda = Eigen::VectorXd::LinSpaced(program->num_constraints(), -1.0, 2.0);
    }

    // The constraint Jacobian as Ipopt sees it: its structure filled with its values.
    Eigen::MatrixXd sparse_jacobian(const Eigen::VectorXd& x) {
        std::vector<int> rows, cols;
        program->jacobian_structure(rows, cols);
        Eigen::VectorXd values;
        program->jacobian_values(x, values);
        EXPECT_EQ(values.size(), static_cast<Eigen::Index>(rows.size()));
        Eigen::MatrixXd J = Eigen::MatrixXd::Zero(program->num_constraints(), program->num_variables());
        for (std::size_t k = 0; k < rows.size(); ++k) J(rows[k], cols[k]) += values(static_cast<Eigen::Index>(k));
        return J;
    }

    Eigen::MatrixXd hessian(const Eigen::VectorXd& x, double sigma) {
        std::vector<int> rows, cols;
        program->hessian_structure(rows, cols);
        Eigen::VectorXd values;
        program->hessian_values(x, sigma, lambda, values);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(program->num_variables(), program->num_variables());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            EXPECT_GE(rows[k], cols[k]);
            H(rows[k], cols[k]) = H(cols[k], rows[k]) = values(static_cast<Eigen::Index>(k));
        }
        return H;
    }

    // Gradient, Jacobian and Lagrangian Hessian by forward mode through the whole evaluation (FK
    // included), every coordinate seeded: a reference that shares no derivative code with the program.
    struct Reference {
        Eigen::VectorXd gradient;
        Eigen::MatrixXd jacobian, hessian;
    };
    Reference forward_mode(const Eigen::VectorXd& x, double sigma) {
        const kinematics::Model& model = robot->model;
        const int n = model.nq;
        const int m = program->num_constraints();
        const joint_ik::JointIKProgramSpec& spec = program->spec();
        Reference ref;
        ref.gradient = 2.0 * spec.weights.cwiseProduct(x - spec.reference);
        ref.jacobian.setZero(m, n);
        kinematics::DataTpl<ADScalar> d1(model);
        Eigen::Matrix<ADScalar, Eigen::Dynamic, 1> q1(n), rows1;
        for (int start = 0; start < n; start += ADScalar::directions) {
            for (int i = 0; i < n; ++i) {
                const int k = i - start;
                q1(i) = ADScalar::variable(x(i), k >= 0 && k < ADScalar::directions ? k : -1);
            }
            ADScalar cost;
            program->evaluate<ADScalar>(q1, d1, cost, rows1);
            for (int s = 0; s < ADScalar::directions && start + s < n; ++s) {
                ref.gradient(start + s) += cost.d[static_cast<std::size_t>(s)];
                for (int r = 0; r < m; ++r) ref.jacobian(r, start + s) = rows1(r).d[static_cast<std::size_t>(s)];
            }
        }
        constexpr int N2 = AD2Scalar::directions;
        ref.hessian = (2.0 * sigma * spec.weights).asDiagonal();
        kinematics::DataTpl<AD2Scalar> d2(model);
        Eigen::Matrix<AD2Scalar, Eigen::Dynamic, 1> q2(n), rows2;
        for (int bi = 0; bi < n; bi += N2)
            for (int bj = 0; bj < n; bj += N2) {
                for (int i = 0; i < n; ++i) q2(i) = AD2Scalar(x(i));
                for (int s = 0; s < N2 && bj + s < n; ++s) q2(bj + s).v.d[static_cast<std::size_t>(s)] = 1.0;
                for (int s = 0; s < N2 && bi + s < n; ++s) q2(bi + s).d[static_cast<std::size_t>(s)].v = 1.0;
                AD2Scalar cost;
                program->evaluate<AD2Scalar>(q2, d2, cost, rows2);
                AD2Scalar L = cost * sigma;
                for (int r = 0; r < m; ++r) L += rows2(r) * lambda(r);
                for (int a = 0; a < N2 && bi + a < n; ++a)
                    for (int b = 0; b < N2 && bj + b < n; ++b)
                        ref.hessian(bi + a, bj + b) += L.d[static_cast<std::size_t>(a)].d[static_cast<std::size_t>(b)];
            }
        return ref;
    }

    static double relative_gap(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
        return (a - b).cwiseAbs().maxCoeff() / (1.0 + b.cwiseAbs().maxCoeff());
    }

    RobotPtr robot;
    Eigen::VectorXd start;
    std::unique_ptr<GlobalCasadiJointIKSolver> solver;
    PoseMatrixMap targets;
    std::unique_ptr<joint_ik::JointIKProgram> program;
    Eigen::VectorXd lambda;
};

TEST_F(TorsoAndArms, ValuesOnAFixedTable) {
    // Recorded from the program before its derivatives were restructured: the cost, the sum of the
    // collision rows and single rows (collision rows, then the four pose rows), at the start and at
    // two configurations spread over the bounds.
    const int picked[] = {0, 17, 40, 77, 100, 152, 153, 154, 155, 156};
    struct Case {
        const char* name;
        Eigen::VectorXd x;
        double cost, collision_sum;
        double rows[10];
    } cases[] = {
        {"start", start, 4.878432765021973, 60.64654210190416,
         {0.50000000000000011, 0.28055512754639894, 0.38134076215555274, 0.38, 0.54289646009589765,
          0.020000000000000018, 2661.5110328341834, 47.430344744621848, 1462.6263881266998, 22.191202176095089}},
        {"spread 0.3 + 0.37 i", spread_q(robot->model, 0.3, 0.37), 21.688953502700862, 56.473437088594999,
         {0.23622776601683798, 0.28055512754639883, 0.049606436680395341, 0.16031719343776879, 0.31974556559553508,
          0.020000000000000004, 5977.3176978748152, 126.02616884731341, 3565.662950752012, 193.66009889234564}},
        {"spread 0.8 + 0.61 i", spread_q(robot->model, 0.8, 0.61), 21.701696438785167, 99.901598830353706,
         {0.23622776601683798, 0.28055512754639894, 0.78672652761490403, 0.36203007147025867, 0.71602658291526822,
          0.020000000000000004, 1080.3935835213019, 194.15535811276925, 3107.8159056789973, 134.395364346061}},
    };
    auto near = [](double a, double b) { return std::abs(a - b) <= 1e-12 * (1.0 + std::abs(b)); };
    for (const Case& c : cases) {
        Eigen::VectorXd g;
        program->constraints(c.x, g);
        EXPECT_PRED2(near, program->objective(c.x), c.cost) << c.name;
        EXPECT_PRED2(near, g.head(program->num_collision_rows()).sum(), c.collision_sum) << c.name;
        for (int k = 0; k < 10; ++k) EXPECT_PRED2(near, g(picked[k]), c.rows[k]) << c.name << " row " << picked[k];
        // The values after a derivative pass at the same point are the same values.
        Eigen::VectorXd grad, again;
        program->gradient(c.x, grad);
        program->constraints(c.x, again);
        EXPECT_EQ(again, g) << c.name;
    }
}

TEST_F(TorsoAndArms, DerivativesAgreeWithForwardModeAtRandomConfigurations) {
    // Away from the distance's switches the forward-mode scalar's branches are the program's; at
    // the start they are not (see EveryJacobianEntryIsAOneSidedDerivative...).
    ASSERT_EQ(program->num_variables(), 17);
    ASSERT_EQ(program->num_collision_rows(), 153);
    std::mt19937 rng(24);
    std::vector<std::pair<std::string, Eigen::VectorXd>> points;
    for (int k = 0; k < 3; ++k) points.emplace_back("random " + std::to_string(k), test_support::random_q(robot->model, rng, 0.05));
    for (const auto& [name, x] : points) {
        const Reference ref = forward_mode(x, 0.7);
        Eigen::VectorXd grad;
        program->gradient(x, grad);
        EXPECT_LE(relative_gap(grad, ref.gradient), 1e-12) << name;
        EXPECT_LE(relative_gap(sparse_jacobian(x), ref.jacobian), 1e-12) << name;
        EXPECT_LE(relative_gap(program->dense_jacobian(x), ref.jacobian), 1e-12) << name;
        EXPECT_LE(relative_gap(hessian(x, 0.7), ref.hessian), 1e-10) << name;
    }
}

TEST_F(TorsoAndArms, DerivativesMatchCentralDifferencesAtRandomConfigurations) {
    std::mt19937 rng(7);
    const int n = program->num_variables();
    for (int trial = 0; trial < 3; ++trial) {
        const Eigen::VectorXd x = test_support::random_q(robot->model, rng, 0.05);
        Eigen::VectorXd grad;
        program->gradient(x, grad);
        const Eigen::MatrixXd J = sparse_jacobian(x);
        const Eigen::MatrixXd H = hessian(x, 0.7);
        const double h = 1e-6;
        for (int i = 0; i < n; ++i) {
            Eigen::VectorXd xp = x, xm = x;
            xp(i) += h;
            xm(i) -= h;
            EXPECT_NEAR(grad(i), (program->objective(xp) - program->objective(xm)) / (2 * h), 1e-5) << i;
            Eigen::VectorXd gp, gm;
            program->constraints(xp, gp);
            program->constraints(xm, gm);
            const Eigen::VectorXd fd = (gp - gm) / (2 * h);
            EXPECT_LE((J.col(i) - fd).cwiseAbs().maxCoeff(), 1e-4 * (1.0 + fd.cwiseAbs().maxCoeff())) << "column " << i;
            Eigen::VectorXd grp, grm;
            program->gradient(xp, grp);
            const Eigen::VectorXd Lp = 0.7 * grp + sparse_jacobian(xp).transpose() * lambda;
            program->gradient(xm, grm);
            const Eigen::VectorXd Lm = 0.7 * grm + sparse_jacobian(xm).transpose() * lambda;
            const Eigen::VectorXd hfd = (Lp - Lm) / (2 * h);
            EXPECT_LE((H.col(i) - hfd).cwiseAbs().maxCoeff(), 1e-3 * (1.0 + hfd.cwiseAbs().maxCoeff())) << "H column " << i;
        }
    }
}

// The rates at which each coordinate moves a target's position and rotation vector, which bound
// how much a small joint move can change the pose errors, against central differences.
TEST_F(TorsoAndArms, PoseErrorSlopesAreTheLengthsOfThePosesDerivatives) {
    std::mt19937 rng(31);
    const int n = program->num_variables();
    const auto& targets = program->spec().targets;
    auto pose_of = [&](const Eigen::VectorXd& x, std::size_t t) {
        kinematics::Data data(robot->model);
        kinematics::forwardKinematics(robot->model, data, x);
        const kinematics::SE3& M = kinematics::updateFramePlacement(robot->model, data, targets[t].frame_id);
        Eigen::Matrix<double, 6, 1> v;
        v << M.translation, joint_ik::rotation_matrix_to_angle_axis<double>(M.rotation);
        return v;
    };
    for (int trial = 0; trial < 2; ++trial) {
        const Eigen::VectorXd x = test_support::random_q(robot->model, rng, 0.05);
        const Eigen::MatrixXd slopes = program->pose_error_slopes(x);
        ASSERT_EQ(slopes.rows(), 2 * static_cast<Eigen::Index>(targets.size()));
        ASSERT_EQ(slopes.cols(), n);
        const double h = 1e-6;
        for (std::size_t t = 0; t < targets.size(); ++t)
            for (int i = 0; i < n; ++i) {
                Eigen::VectorXd xp = x, xm = x;
                xp(i) += h;
                xm(i) -= h;
                const Eigen::Matrix<double, 6, 1> d = (pose_of(xp, t) - pose_of(xm, t)) / (2 * h);
                const Eigen::Index row = 2 * static_cast<Eigen::Index>(t);
                EXPECT_NEAR(slopes(row, i), d.head<3>().norm(), 1e-6) << targets[t].frame << " position, coordinate " << i;
                EXPECT_NEAR(slopes(row + 1, i), d.tail<3>().norm(), 1e-6) << targets[t].frame << " rotation, coordinate " << i;
            }
    }
}

TEST_F(TorsoAndArms, AtTheStartTheRowsDifferentiableThereMatchCentralDifferences) {
    // The start holds both arms parallel to the torso: many segment pairs sit on a branch point of
    // their distance (the denominator floor, a line parameter exactly at a clamp), where central
    // differences straddle two branches. Those rows are told apart by their one-sided differences;
    // every other row, the cost and the Hessian of a Lagrangian over those rows must match.
    const Eigen::VectorXd x = start;
    const int n = program->num_variables();
    const int m = program->num_constraints();
    const double h = 1e-6;
    Eigen::VectorXd g0;
    program->constraints(x, g0);
    std::vector<bool> smooth(static_cast<std::size_t>(m), true);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd xp = x, xm = x, gp, gm;
        xp(i) += h;
        xm(i) -= h;
        program->constraints(xp, gp);
        program->constraints(xm, gm);
        const Eigen::VectorXd forward = (gp - g0) / h, backward = (g0 - gm) / h;
        for (int r = 0; r < m; ++r)
            if (std::abs(forward(r) - backward(r)) > 1e-4 * (1.0 + std::abs(forward(r)))) smooth[static_cast<std::size_t>(r)] = false;
    }
    int ties = 0;
    for (int r = 0; r < m; ++r) {
        if (smooth[static_cast<std::size_t>(r)]) continue;
        ++ties;
        lambda(r) = 0.0;
        EXPECT_LT(r, program->num_collision_rows()) << "pose rows are smooth";
    }
    ASSERT_GT(ties, 0) << "the start no longer sits on ties: this test checks nothing special";
    ASSERT_LT(ties, program->num_collision_rows() / 2);

    Eigen::VectorXd grad;
    program->gradient(x, grad);
    const Eigen::MatrixXd J = sparse_jacobian(x);
    const Eigen::MatrixXd H = hessian(x, 0.7);
    for (int i = 0; i < n; ++i) {
        Eigen::VectorXd xp = x, xm = x, gp, gm, grp, grm;
        xp(i) += h;
        xm(i) -= h;
        EXPECT_NEAR(grad(i), (program->objective(xp) - program->objective(xm)) / (2 * h), 1e-5) << i;
        program->constraints(xp, gp);
        program->constraints(xm, gm);
        const Eigen::VectorXd fd = (gp - gm) / (2 * h);
        for (int r = 0; r < m; ++r) {
            if (smooth[static_cast<std::size_t>(r)]) {
                EXPECT_NEAR(J(r, i), fd(r), 1e-4 * (1.0 + std::abs(fd(r)))) << "row " << r << " column " << i;
            }
        }
        program->gradient(xp, grp);
        const Eigen::VectorXd Lp = 0.7 * grp + sparse_jacobian(xp).transpose() * lambda;
        program->gradient(xm, grm);
        const Eigen::VectorXd Lm = 0.7 * grm + sparse_jacobian(xm).transpose() * lambda;
        const Eigen::VectorXd hfd = (Lp - Lm) / (2 * h);
        EXPECT_LE((H.col(i) - hfd).cwiseAbs().maxCoeff(), 1e-3 * (1.0 + hfd.cwiseAbs().maxCoeff())) << "H column " << i;
    }
}

TEST_F(TorsoAndArms, EveryJacobianEntryIsAOneSidedDerivativeAtTheStartAndWhereArmsAreParallel) {
    // With the arms hanging straight, or turned together, segments of the two arms are parallel:
    // their distance sits on the denominator floor with both line parameters within rounding of a
    // clamp. Every entry must be the forward or the backward slope of the rows as computed (the
    // old Jacobian read -5389 against slopes of -0.260 on both sides at the start).
    const std::vector<std::string> names = get_joint_names(*robot);
    auto at = [&](std::initializer_list<std::pair<const char*, double>> moves) {
        Eigen::VectorXd x = start;
        for (const auto& [joint, delta] : moves)
            x(std::find(names.begin(), names.end(), joint) - names.begin()) += delta;
        return x;
    };
    const struct {
        const char* name;
        Eigen::VectorXd x;
    } cases[] = {
        {"start", start},
        {"torso turned and bent", at({{"torso_j1", 0.3}, {"torso_j2", 0.4}, {"torso_j3", -0.2}})},
        {"both arms raised sideways alike", at({{"L_arm_j2", -0.5}, {"R_arm_j2", 0.5}})},
        {"both forearms bent alike", at({{"L_arm_j4", -1.1}, {"R_arm_j4", -1.1}, {"torso_j2", 0.2}})},
    };
    const int n = program->num_variables();
    const int m = program->num_constraints();
    const double h = 1e-8;
    const auto& spec = program->spec();
    for (const auto& c : cases) {
        // The case must hold parallel pairs between the arms: on the floor, a parameter at a clamp.
        kinematics::Data data(robot->model);
        kinematics::forwardKinematics(robot->model, data, c.x);
        std::vector<Eigen::Vector3d> points;
        for (int f : spec.collision_frame_ids) points.push_back(kinematics::updateFramePlacement(robot->model, data, f).translation);
        int parallel = 0;
        for (const joint_ik::SegmentPair& p : spec.pairs) {
            const auto r = joint_ik::segment_closest_points<double>(points[p.a_start], points[p.a_end], points[p.b_start],
                                                                    points[p.b_end]);
            if (r.D < joint_ik::kSegmentDenominatorFloor && std::min(std::abs(r.s), std::abs(r.t)) < 1e-6) ++parallel;
        }
        EXPECT_GE(parallel, 20) << c.name;

        const Eigen::MatrixXd J = program->dense_jacobian(c.x);
        EXPECT_EQ(sparse_jacobian(c.x), J) << c.name;
        Eigen::VectorXd g0;
        program->constraints(c.x, g0);
        int mismatches = 0;
        for (int i = 0; i < n; ++i) {
            Eigen::VectorXd xp = c.x, xm = c.x, gp, gm;
            xp(i) += h;
            xm(i) -= h;
            program->constraints(xp, gp);
            program->constraints(xm, gm);
            for (int r = 0; r < m; ++r) {
                const double forward = (gp(r) - g0(r)) / h, backward = (g0(r) - gm(r)) / h;
                // The difference quotients' own error: the rows' curvature times h and their
                // rounding over h (the pose rows are divided by their 1e-4 thresholds).
                const double tolerance = 1e-3 * (1.0 + std::abs(forward) + std::abs(backward));
                if (std::min(std::abs(J(r, i) - forward), std::abs(J(r, i) - backward)) > tolerance && ++mismatches <= 5)
                    ADD_FAILURE() << c.name << ": row " << r << " w.r.t. " << names[static_cast<std::size_t>(i)] << " reads "
                                  << J(r, i) << ", slopes " << forward << " and " << backward;
            }
        }
        EXPECT_EQ(mismatches, 0) << c.name;
    }
}

}  // namespace
}  // namespace tarvelkin

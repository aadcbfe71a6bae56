// The joint-space IK program's structured derivatives on quilo-1 with its torso active: the segment
// distance's own derivatives, then the program's gradient, Jacobian (read through its sparse
// structure, as Ipopt reads it) and Lagrangian Hessian against central differences and against
// forward-mode differentiation of the whole evaluation, at random configurations and at the start
// configuration, where the arms hang parallel to the torso (rows on the denominator floor and on
// clamped line parameters); and the program's values on a fixed table.
#include <gtest/gtest.h>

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

// ---- The segment distance of 12 numbers ----------------------------------------------------------

using Points = Eigen::Matrix<double, 12, 1>;
using SD2 = nlp::Dual<nlp::Dual<double, 12>, 12>;

double distance_of(const Points& x) {
    return joint_ik::segment_distance<double>(x.segment<3>(0), x.segment<3>(3), x.segment<3>(6), x.segment<3>(9));
}

// Gradient and Hessian of the same function by nested forward mode.
void forward_mode_distance(const Points& x, Points& g, Eigen::Matrix<double, 12, 12>& H) {
    joint_ik::Vector3<SD2> p[4];
    for (int k = 0; k < 12; ++k) {
        SD2 xi(x(k));
        xi.v.d[static_cast<std::size_t>(k)] = 1.0;
        xi.d[static_cast<std::size_t>(k)].v = 1.0;
        p[k / 3](k % 3) = xi;
    }
    const SD2 f = joint_ik::segment_distance<SD2>(p[0], p[1], p[2], p[3]);
    for (int k = 0; k < 12; ++k) {
        g(k) = f.v.d[static_cast<std::size_t>(k)];
        for (int l = 0; l < 12; ++l) H(k, l) = f.d[static_cast<std::size_t>(k)].d[static_cast<std::size_t>(l)];
    }
}

TEST(SegmentDistanceDerivatives, EveryBranchAgreesWithForwardModeAndSmoothOnesWithCentralDifferences) {
    struct Case {
        const char* name;
        Eigen::Vector3d p1, p2, q1, q2;
        bool smooth;  // no branch within reach of the difference step
    } cases[] = {
        {"both closest points inside", {-1, 0, 0}, {1, 0.2, 0.1}, {0.1, -1, 1}, {0.2, 1, 1.3}, true},
        {"first parameter clamped at 1", {-2, 0, 0}, {-1, 0.1, 0.1}, {0, -1, 1}, {0.1, 1, 1.2}, true},
        {"second parameter clamped at 0", {-1, 0, 0}, {1, 0.2, 0.1}, {0.1, 1, 1}, {0.2, 2, 1.3}, true},
        {"both clamped", {-2, 0, 0}, {-1, 0.1, 0.1}, {0.1, 1, 1}, {0.2, 2, 1.3}, true},
        {"short segments: the denominator floor", {0, 0, 0}, {1e-3, 0, 0}, {0.3, 1, 0.5}, {0.3, 1, 0.501}, true},
        {"parallel: the floor and a tie of the line parameters", {0, 0, 0}, {0, 0, 1}, {0.2, 0, 0}, {0.2, 0, 1}, false},
        {"nearly parallel", {0, 0, 0}, {0, 1e-6, 1}, {0.2, 0, 0}, {0.2, 0, 1}, false},
        {"touching", {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, false},
    };
    for (const Case& c : cases) {
        Points x;
        x << c.p1, c.p2, c.q1, c.q2;
        const joint_ik::SegmentDistanceDerivatives d = joint_ik::segment_distance_derivatives(c.p1, c.p2, c.q1, c.q2, true);
        const joint_ik::SegmentDistanceDerivatives first = joint_ik::segment_distance_derivatives(c.p1, c.p2, c.q1, c.q2, false);
        EXPECT_EQ(d.value, distance_of(x)) << c.name;
        EXPECT_EQ(first.gradient, d.gradient) << c.name;
        Points g;
        Eigen::Matrix<double, 12, 12> H;
        forward_mode_distance(x, g, H);
        EXPECT_LE((d.gradient - g).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + g.cwiseAbs().maxCoeff())) << c.name;
        EXPECT_LE((d.hessian - H).cwiseAbs().maxCoeff(), 1e-9 * (1.0 + H.cwiseAbs().maxCoeff())) << c.name;
        EXPECT_TRUE(d.hessian.isApprox(d.hessian.transpose(), 1e-12) || d.hessian.isZero(0.0)) << c.name;
        if (!c.smooth) continue;
        const double h = 1e-6;
        for (int k = 0; k < 12; ++k) {
            Points xp = x, xm = x;
            xp(k) += h;
            xm(k) -= h;
            EXPECT_NEAR(d.gradient(k), (distance_of(xp) - distance_of(xm)) / (2 * h), 1e-7) << c.name << " " << k;
            const auto dp = joint_ik::segment_distance_derivatives(xp.segment<3>(0), xp.segment<3>(3), xp.segment<3>(6),
                                                                   xp.segment<3>(9), false);
            const auto dm = joint_ik::segment_distance_derivatives(xm.segment<3>(0), xm.segment<3>(3), xm.segment<3>(6),
                                                                   xm.segment<3>(9), false);
            const Points fd = (dp.gradient - dm.gradient) / (2 * h);
            EXPECT_LE((d.hessian.col(k) - fd).cwiseAbs().maxCoeff(), 1e-5 * (1.0 + fd.cwiseAbs().maxCoeff()))
                << c.name << " column " << k;
        }
    }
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

TEST_F(TorsoAndArms, DerivativesAgreeWithForwardModeAtRandomConfigurationsAndAtTheStartsTies) {
    ASSERT_EQ(program->num_variables(), 17);
    ASSERT_EQ(program->num_collision_rows(), 153);
    std::mt19937 rng(24);
    std::vector<std::pair<std::string, Eigen::VectorXd>> points = {{"start", start}};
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
        for (int r = 0; r < m; ++r)
            if (smooth[static_cast<std::size_t>(r)])
                EXPECT_NEAR(J(r, i), fd(r), 1e-4 * (1.0 + std::abs(fd(r)))) << "row " << r << " column " << i;
        program->gradient(xp, grp);
        const Eigen::VectorXd Lp = 0.7 * grp + sparse_jacobian(xp).transpose() * lambda;
        program->gradient(xm, grm);
        const Eigen::VectorXd Lm = 0.7 * grm + sparse_jacobian(xm).transpose() * lambda;
        const Eigen::VectorXd hfd = (Lp - Lm) / (2 * h);
        EXPECT_LE((H.col(i) - hfd).cwiseAbs().maxCoeff(), 1e-3 * (1.0 + hfd.cwiseAbs().maxCoeff())) << "H column " << i;
    }
}

}  // namespace
}  // namespace tarvelkin

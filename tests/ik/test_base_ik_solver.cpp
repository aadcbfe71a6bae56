// The IK solver interface: the target-frame registry, the argument rules of solve_ik in their
// order, and the pose-goal validation messages.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <limits>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tests/support/ik_robots.hpp"
#include "tests/support/log_capture.hpp"

namespace tarvelkin {
namespace {

// Exposes the protected validation for the tests.
class ExposedSolver : public BaseIKSolver {
public:
    using BaseIKSolver::BaseIKSolver;
    using BaseIKSolver::_validate_target_poses;
};

// Each call loads the robot anew and builds a solver with its own registry, so frames added in one
// test cannot leak into another. The start configuration is sized from the robot's nq, so it
// follows the fixture if its joints change.
std::unique_ptr<ExposedSolver> make_solver() {
    auto robot = test_support::load_fixture_robot("utils/arm_with_slider.urdf", "utils/arm_with_slider.srdf");
    return std::make_unique<ExposedSolver>(robot, std::make_shared<LocalPinkIKConfig>(), Eigen::VectorXd::Zero(robot->nq()));
}

// Runs the call and turns its outcome into text, so that one string comparison checks both the
// kind of error and its wording. Error appears in no parameter, so the caller has to name it.
template <typename Error>
std::string message_of(const std::function<void()>& call) {
    // The handler for Error must stay ahead of the one for std::exception, which would otherwise
    // catch it as well. Another standard exception comes back with the "wrong kind" prefix and so
    // fails the comparison with its real text on show.
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong kind: ") + e.what();
    }
    return "no error";
}

// The values are flat and the shape is given separately, so a position of three numbers has the
// shape {3}.
NDArray array(std::vector<double> values, std::vector<std::size_t> shape) { return NDArray(std::move(values), std::move(shape)); }

TEST(BaseIKSolverTest, RegistryKeepsFirstRegistrationOrderAndRefusesUnknownFrames) {
    auto solver = make_solver();
    EXPECT_EQ(solver->solver_name, "local_pink");
    solver->add_target_frame("ee");
    solver->add_target_frame("link2");
    // Adding "ee" a second time must neither duplicate it nor move it: the keys stay ee, link2 and
    // do not become link2, ee.
    solver->add_target_frame("ee");
    const auto frames = solver->get_target_frames();
    EXPECT_EQ(frames.keys(), (std::vector<std::string>{"ee", "link2"}));
    EXPECT_EQ(frames.at("ee"), solver->robot->model.getFrameId("ee"));

    EXPECT_EQ(message_of<InvalidArgumentError>([&] { solver->add_target_frame("nope"); }), "Invalid frame name: nope");
    // A refused name leaves the registry as it was, with no half-made entry for "nope".
    EXPECT_EQ(solver->get_target_frames().keys(), frames.keys());

    // Erasing from the map held here must not reach the solver, which still reports both frames.
    auto copy = solver->get_target_frames();
    copy.erase("ee");
    EXPECT_EQ(solver->get_target_frames().size(), 2u);

    // The capture starts only now, so the lists below hold what the two removals log. They are
    // compared whole, which means an additional message of either level would fail the test.
    test_support::LogCapture log;
    // Removing a frame that was not registered gives a warning and carries on, whereas adding an
    // unknown one throws.
    solver->remove_target_frame("link3");
    solver->remove_target_frame("link2");
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"Frame link3 not found in target frames. Skipping removal of link3."});
    EXPECT_EQ(log.infos(), std::vector<std::string>{"Removed target frame: link2"});
    EXPECT_EQ(solver->get_target_frames().keys(), std::vector<std::string>{"ee"});

    EXPECT_EQ(message_of<NotImplementedError>([&] { solver->add_posture_task(); }),
              "subclass must implement add_posture_task()");
}

// The base solve_ik checks its arguments and then ends in NotImplementedError. Reaching that error
// is therefore the sign that a request passed every argument rule.
TEST(BaseIKSolverTest, ArgumentRulesApplyInTheirOrder) {
    auto solver = make_solver();
    PoseMatrixMap poses{{"ee", Eigen::MatrixXd::Identity(4, 4)}};
    ArrayMap positions{{"ee", array({0.1, 0.2, 0.3}, {3})}};
    // "other" has no matching position. The last case relies on this to show that surplus
    // rotations are accepted, while a position without a rotation is refused.
    ArrayMap rotations{{"ee", array({0.0, 0.0, 0.0}, {3})}, {"other", array({1, 0, 0, 0}, {4})}};

    struct Case {
        const char* name;
        // Fields that a case does not name keep their defaults and count as not provided. An empty
        // pose map that is set explicitly does count as provided, so it passes the first rule.
        IKRequest request;
        std::string expected;  // InvalidArgumentError text, or "" for the not-implemented end
    };
    // The cases pin the order as well as the texts. Poses with positions but no rotations break
    // two rules, and the conflict is the one reported, so that check precedes the demand for
    // rotations. No frame is registered on this solver, so the accepted cases also show that
    // registration is not among these rules.
    const std::vector<Case> cases = {
        {"nothing", {}, "Either target_pose_dict, target_configuration, or target_positions_dict must be provided"},
        {"rotations only", IKRequest{.target_rotations_dict = rotations},
         "Either target_pose_dict, target_configuration, or target_positions_dict must be provided"},
        {"poses and positions", IKRequest{.target_pose_dict = poses, .target_positions_dict = positions},
         "Cannot specify both target_pose_dictand target_positions_dict"},
        {"poses, positions, rotations",
         IKRequest{.target_pose_dict = poses, .target_positions_dict = positions, .target_rotations_dict = rotations},
         "Cannot specify both target_pose_dictand target_positions_dict"},
        {"positions without rotations", IKRequest{.target_positions_dict = positions},
         "Must specify target_rotations_dictwhen using target_positions_dict"},
        {"rotation missing for a frame",
         IKRequest{.target_positions_dict = ArrayMap{{"ee", array({0, 0, 0}, {3})}, {"link2", array({0, 0, 0}, {3})}},
                   .target_rotations_dict = rotations},
         "Missing rotation for frame link2"},
        {"bad position", IKRequest{.target_positions_dict = ArrayMap{{"ee", array({0, 0}, {2})}}, .target_rotations_dict = rotations},
         "Position must have 3 elements, got 2"},
        {"configuration only", IKRequest{.target_configuration = Eigen::VectorXd::Zero(4)}, ""},
        {"empty pose map", IKRequest{.target_pose_dict = PoseMatrixMap{}}, ""},
        {"positions with extra rotations", IKRequest{.target_positions_dict = positions, .target_rotations_dict = rotations}, ""},
    };
    for (const auto& c : cases) {
        // The empty text selects which exception type is expected, not just which message.
        if (c.expected.empty()) {
            EXPECT_EQ(message_of<NotImplementedError>([&] { solver->solve_ik(c.request); }),
                      "subclass must implement solve_ik()")
                << c.name;
        } else {
            EXPECT_EQ(message_of<InvalidArgumentError>([&] { solver->solve_ik(c.request); }), c.expected) << c.name;
        }
    }
}

TEST(BaseIKSolverTest, PoseGoalValidationMessages) {
    auto solver = make_solver();
    const Eigen::MatrixXd good = Eigen::MatrixXd::Identity(4, 4);
    // The solver is captured by reference, so the answer depends on the frames registered at the
    // time of the call. The same map with only "ee" gives the no-frames message first and a
    // missing-frame message later.
    auto validate = [&](const PoseMatrixMap& poses) {
        return message_of<InvalidArgumentError>([&] { solver->_validate_target_poses(poses); });
    };
    // An empty registry is refused before the given frames are compared with it.
    EXPECT_EQ(validate({{"ee", good}}), "No target frames have been registered. Use add_target_frame() first.");

    solver->add_target_frame("ee");
    solver->add_target_frame("link2");
    EXPECT_EQ(validate({{"ee", good}, {"link2", good}}), "no error");
    EXPECT_EQ(validate({{"ee", good}, {"link2", Eigen::MatrixXd::Identity(3, 4)}}),
              "Target pose for link2 must be a 4x4 numpy array");
    // The matrix check comes first, even for a frame that is not registered.
    EXPECT_EQ(validate({{"ee", good}, {"link2", good}, {"slider", Eigen::MatrixXd::Zero(4, 1)}}),
              "Target pose for slider must be a 4x4 numpy array");
    EXPECT_EQ(validate({{"ee", good}}), "Missing target poses for frames: {'link2'}");
    EXPECT_EQ(validate({{"ee", good}, {"link2", good}, {"slider", good}}),
              "Unexpected target poses provided for frames: {'slider'}");
    // Both mismatches are gathered into one message, the unexpected frames first: slider is not
    // registered, and neither ee nor link2 was given.
    EXPECT_EQ(validate({{"slider", good}}),
              "Unexpected target poses provided for frames: {'slider'} Missing target poses for frames: {'ee', 'link2'}");
}

// Rounds each entry to the given number of decimals. With 2 decimals, 0.7648 becomes 76.48, then
// 76, then 0.76, so an entry moves by at most half a unit of the last decimal kept.
Eigen::Matrix3d rounded(const Eigen::Matrix3d& R, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return (R * scale).array().round().matrix() / scale;
}

// Rotations as files and printouts give them (rounded to 5 down to 2 decimals, a 45-degree turn
// written with 0.71) and slightly scaled or sheared ones pass and are used as their nearest
// rotation; only what is clearly no rotation is refused naming the frame: a matrix far from
// orthogonal (beyond 0.1 in R^T R - I, the refusal stating the bound), a determinant at or below
// zero whatever the deviation, NaN or infinity anywhere in the upper 3 x 4 block. The last row is
// not looked at.
TEST(BaseIKSolverTest, OnlyTargetRotationsThatAreClearlyNoRotationAreRefused) {
    // AngleAxisd expects a unit axis, hence the normalized(); without it the matrix would not be a
    // rotation.
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())).toRotationMatrix();
    const Eigen::Vector3d t(0.3, -0.2, 1.1);
    auto pose_with = [&](const Eigen::Matrix3d& rotation) {
        // Starting from the identity supplies the last row 0 0 0 1, since only the upper blocks
        // are overwritten.
        Eigen::MatrixXd pose = Eigen::MatrixXd::Identity(4, 4);
        pose.topLeftCorner<3, 3>() = rotation;
        pose.topRightCorner<3, 1>() = t;
        return pose;
    };
    auto shear = [](double amount) {
        Eigen::Matrix3d S = Eigen::Matrix3d::Identity();
        S(0, 1) = amount;
        return S;
    };
    Eigen::Matrix3d two_decimal_45;
    // The first two columns are orthogonal with squared length 2 * 0.71 * 0.71 = 1.0082, so the
    // deviation is 0.0082. The xy block is a uniformly scaled turn, which is why its nearest
    // rotation is z_45 almost to machine precision.
    two_decimal_45 << 0.71, -0.71, 0.0, 0.71, 0.71, 0.0, 0.0, 0.0, 1.0;
    const Eigen::Matrix3d z_45 = Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    Eigen::Matrix3d nan_rotation = R;
    // NaN makes every ordered comparison false, so a bare test for exceeding the bound would let
    // it through. The case expects the non-finite message, not the rotation one.
    nan_rotation(1, 2) = std::nan("");
    Eigen::MatrixXd odd_last_row = pose_with(R);
    odd_last_row.row(3) << 1, 2, 3, 4;
    Eigen::MatrixXd nan_translation = pose_with(R);
    nan_translation(2, 3) = std::nan("");
    Eigen::MatrixXd infinite_translation = pose_with(R);
    infinite_translation(0, 3) = std::numeric_limits<double>::infinity();
    // The text stops just before the measured deviation, which differs from case to case, so it is
    // matched as a prefix.
    const std::string rotation_refusal =
        "Target pose for ee is not a rigid transform: its rotation is not a rotation to within 0.1 (R^T R differs from "
        "the identity by up to ";
    const std::string non_finite = "Target pose for ee has non-finite entries";
    struct Case {
        const char* name;
        Eigen::MatrixXd pose;
        std::string expected;  // prefix of the message, empty when accepted
        Eigen::Matrix3d nearest = Eigen::Matrix3d::Zero();  // the rotation used, when accepted
        double nearest_tolerance = 0.0;
    };
    // A scale s gives a deviation of s * s - 1: 1.04 gives 0.0816 and passes, 1.05 gives 0.1025
    // and is refused. Uniform scaling leaves the nearest rotation at R, hence the tight tolerances
    // there. The mirrors have no deviation at all, so only their determinant of -1 gets them
    // refused.
    const std::vector<Case> cases = {
        {"identity", pose_with(Eigen::Matrix3d::Identity()), "", Eigen::Matrix3d::Identity(), 0.0},
        {"rotation", pose_with(R), "", R, 1e-15},
        {"rounded to 5 decimals", pose_with(rounded(R, 5)), "", R, 1e-5},
        {"rounded to 4 decimals", pose_with(rounded(R, 4)), "", R, 1e-4},
        {"rounded to 3 decimals", pose_with(rounded(R, 3)), "", R, 1e-3},
        {"rounded to 2 decimals", pose_with(rounded(R, 2)), "", R, 1e-2},
        {"45 degrees about z written 0.71", pose_with(two_decimal_45), "", z_45, 1e-14},
        {"scaled by 1 + 5e-4", pose_with((1.0 + 5e-4) * R), "", R, 1e-14},
        {"scaled by 1.01", pose_with(1.01 * R), "", R, 1e-14},
        {"scaled by 1.04", pose_with(1.04 * R), "", R, 1e-14},
        {"shear of 0.01", pose_with(shear(0.01)), "", shear(0.01), 1e-2},
        {"shear of 0.1", pose_with(shear(0.1)), "", shear(0.1), 1e-1},
        {"odd last row", odd_last_row, "", R, 1e-15},
        {"mirror", pose_with(-R), rotation_refusal},
        {"mirror of one axis", pose_with(Eigen::Vector3d(1, 1, -1).asDiagonal()), rotation_refusal},
        {"scaled by 1.05", pose_with(1.05 * R), rotation_refusal},
        {"scaled by 2", pose_with(2.0 * R), rotation_refusal},
        {"shear of 0.2", pose_with(shear(0.2)), rotation_refusal},
        {"zero", pose_with(Eigen::Matrix3d::Zero()), rotation_refusal},
        {"NaN in the rotation", pose_with(nan_rotation), non_finite},
        {"NaN in the translation", nan_translation, non_finite},
        {"infinite translation", infinite_translation, non_finite},
        {"3 x 4", Eigen::MatrixXd::Identity(3, 4), "Target pose for ee must be a 4x4 numpy array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = message_of<InvalidArgumentError>([&] { check_rigid_target_pose("ee", c.pose); });
        if (!c.expected.empty()) {
            // With a start position of 0, rfind can match only at the beginning, so a result of 0
            // means that the message starts with the expected text.
            EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
            continue;
        }
        EXPECT_EQ(message, "no error");
        // What the solvers use: a proper rotation nearest to the one given, the translation as given.
        const Eigen::Matrix4d rigid = rigid_target_pose("ee", c.pose);
        const Eigen::Matrix3d used = rigid.topLeftCorner<3, 3>();
        EXPECT_LT((used.transpose() * used - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-14);
        // Orthogonality alone would also admit a mirror with determinant -1, so the sign is
        // checked separately.
        EXPECT_NEAR(used.determinant(), 1.0, 1e-14);
        // The comparison has to allow equality because the identity case has a tolerance of 0 and
        // must come back exactly.
        EXPECT_LE((used - c.nearest).cwiseAbs().maxCoeff(), c.nearest_tolerance);
        EXPECT_EQ(Eigen::Vector3d(rigid.topRightCorner<3, 1>()), t);
        // This holds for the odd last row too: 1 2 3 4 goes in and 0 0 0 1 comes out.
        EXPECT_EQ(Eigen::RowVector4d(rigid.row(3)), Eigen::RowVector4d(0, 0, 0, 1));
    }
    // The pose-goal validation applies it to every goal, after the shape check.
    auto solver = make_solver();
    // Without a registered frame, validation would stop at the no-frames message and never reach
    // the rotation check.
    solver->add_target_frame("ee");
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { solver->_validate_target_poses({{"ee", pose_with(-R)}}); }).rfind(rotation_refusal, 0),
              0u);
    EXPECT_EQ(message_of<InvalidArgumentError>([&] { solver->_validate_target_poses({{"ee", nan_translation}}); }), non_finite);
}

}  // namespace
}  // namespace tarvelkin

/*
 * Builds 4 x 4 poses from a position and a rotation, moves them by relative amounts and
 * interpolates between two of them, comparing the results with rotations composed by Eigen or
 * worked out by hand. The shape of a rotation picks how it is read: three elements as
 * roll-pitch-yaw, four as a quaternion with w first, 3 x 3 as a matrix. Bad input must raise
 * InvalidArgumentError, and expect_message compares its text in full. The tests share the helpers
 * at the top but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <random>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

using namespace tarvelkin;

namespace {
// The expected rotations come straight from Eigen, so they do not depend on the conversions under
// test.
Eigen::Matrix3d rot_z(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }
Eigen::Matrix3d rot_x(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).toRotationMatrix(); }

// Passes only if the call throws InvalidArgumentError with exactly this text. Another exception
// type leaves the helper uncaught, and the test framework reports it as a failure. FAIL() returns
// from the enclosing function, which is why the helper returns void.
void expect_message(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        FAIL() << "no error, expected: " << message;
    } catch (const InvalidArgumentError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}
}  // namespace

TEST(Poses, RotationFormsByShape) {
    const Eigen::Vector3d p(0.1, 0.2, 0.3);
    struct Case {
        NDArray rotation;
        Eigen::Matrix3d expected;
    };
    Eigen::Matrix3d rows;
    // Rz(90 deg) * Rx(90 deg), written out by hand: roll acts first, yaw last. The opposite order
    // would have 0, -1, 0 as its first row, so this case pins the order of the factors, which the
    // single-axis cases cannot.
    rows << 0, 0, 1, 1, 0, 0, 0, 1, 0;
    // A quaternion holds the half angle: w = cos(pi/4) and z = sin(pi/4) make a turn of pi/2 about
    // z. Doubling all four numbers must give the same rotation.
    const Case cases[] = {
        {NDArray{0, 0, M_PI / 2}, rot_z(M_PI / 2)},
        {NDArray{M_PI / 2, 0, 0}, rot_x(M_PI / 2)},
        {NDArray{M_PI / 2, 0, M_PI / 2}, rows},
        {NDArray{std::cos(M_PI / 4), 0, 0, std::sin(M_PI / 4)}, rot_z(M_PI / 2)},
        {NDArray{2 * std::cos(M_PI / 4), 0, 0, 2 * std::sin(M_PI / 4)}, rot_z(M_PI / 2)},  // normalised
        {NDArray(Eigen::Matrix3d(rot_z(0.3))), rot_z(0.3)},
    };
    for (const auto& c : cases) {
        const Eigen::Matrix4d pose = pose_from_position_rotation(NDArray(p), c.rotation);
        const Eigen::Matrix3d R = pose.topLeftCorner<3, 3>();
        EXPECT_TRUE(R.isApprox(c.expected, 1e-12)) << pose;
        const Eigen::Vector3d t = pose.topRightCorner<3, 1>();
        EXPECT_TRUE(t.isApprox(p));
        // The bottom row is compared exactly, as it is constant and involves no rounding.
        EXPECT_TRUE((pose.row(3).array() == Eigen::RowVector4d(0, 0, 0, 1).array()).all());
    }
    // A 3 x 3 block is copied as it stands, rotation or not.
    const Eigen::Matrix3d scaled = 2.0 * Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d copied = pose_from_position_rotation(NDArray(p), NDArray(scaled)).topLeftCorner<3, 3>();
    EXPECT_EQ(copied, scaled);
    // Positions are flattened: 1 x 3 and 3 x 1 both work.
    const Eigen::Matrix4d from_row = pose_from_position_rotation(NDArray(Eigen::RowVector3d(p.transpose())), NDArray{0, 0, 0});
    EXPECT_TRUE((from_row.topRightCorner<3, 1>().isApprox(p)));
    // The functions for one fixed form count elements, so a 1 x 3 row is accepted here.
    // pose_from_position_rotation goes by shape and refuses the same row as a rotation, as the
    // next test shows.
    const Eigen::Matrix3d rpy_row =
        pose_from_position_rpy(NDArray(p), NDArray(Eigen::RowVector3d(0, 0, M_PI / 2))).topLeftCorner<3, 3>();
    EXPECT_TRUE(rpy_row.isApprox(rot_z(M_PI / 2)));
    // Read with w first this is the identity; read with w last it would be a half turn about x.
    const Eigen::Matrix3d quat_row =
        pose_from_position_quaternion(NDArray(p), NDArray(Eigen::RowVector4d(1, 0, 0, 0))).topLeftCorner<3, 3>();
    EXPECT_TRUE(quat_row.isApprox(Eigen::Matrix3d::Identity()));
}

TEST(Poses, MessagesNameCountsAndShapes) {
    const NDArray p{0, 0, 0};
    expect_message([&] { pose_from_position_rotation(NDArray{0, 0}, NDArray{0, 0, 0}); }, "Position must have 3 elements, got 2");
    expect_message([&] { pose_from_position_rotation(p, NDArray(Eigen::RowVector3d(0, 0, 0))); },
                   "Rotation must be 3 elements (RPY), 4 elements (quaternion), or 3x3 matrix, got shape (1, 3)");
    // Nine numbers in a flat array are not reshaped to 3 x 3.
    expect_message([&] { pose_from_position_rotation(p, NDArray(std::vector<double>(9, 0.0))); },
                   "Rotation must be 3 elements (RPY), 4 elements (quaternion), or 3x3 matrix, got shape (9,)");
    // Both arguments have a wrong count here, and the position is the one reported.
    expect_message([&] { pose_from_position_quaternion(NDArray{0, 0, 0, 0}, NDArray{1, 0}); },
                   "Position must have 3 elements, got 4");
    expect_message([&] { pose_from_position_quaternion(p, NDArray{1, 0}); }, "Quaternion must have 4 elements, got 2");
    expect_message([&] { pose_from_position_rpy(p, NDArray{1, 0}); }, "RPY must have 3 elements, got 2");
    // A zero quaternion has no direction to normalise to, so the right count alone is not enough.
    EXPECT_THROW(pose_from_position_quaternion(p, NDArray{0, 0, 0, 0}), InvalidArgumentError);
    EXPECT_THROW(pose_from_position_rotation(p, NDArray{NAN, 0, 0, 0}), InvalidArgumentError);
}

TEST(Poses, RelativeMoves) {
    Eigen::Matrix4d current = Eigen::Matrix4d::Identity();
    current.topLeftCorner<3, 3>() = rot_z(M_PI / 2);
    current.topRightCorner<3, 1>() = Eigen::Vector3d(0.5, 0.0, 1.0);
    const Eigen::Matrix4d original = current;

    // With nothing given the pose comes back bit for bit, without a round trip through another
    // rotation form.
    EXPECT_EQ(apply_relative_pose(current), current);
    // The offset is added in base axes: 0.5 + 0.1 = 0.6. The pose's own x points along base y, so
    // a move in its frame would have ended at (0.5, 0.1, 1.0).
    const Eigen::Matrix4d moved = apply_relative_pose(current, {.relative_position = NDArray{0.1, 0, 0}});
    const Eigen::Vector3d moved_position = moved.topRightCorner<3, 1>();
    EXPECT_TRUE(moved_position.isApprox(Eigen::Vector3d(0.6, 0.0, 1.0)));  // base x, not the pose's x
    const Eigen::Matrix3d moved_rotation = moved.topLeftCorner<3, 3>();
    const Eigen::Matrix3d current_rotation = current.topLeftCorner<3, 3>();
    EXPECT_EQ(moved_rotation, current_rotation);

    const Eigen::Matrix4d turned = apply_relative_pose(current, {.relative_rpy = NDArray{0, 0, M_PI / 2}});
    const Eigen::Matrix3d turned_rotation = turned.topLeftCorner<3, 3>();
    EXPECT_TRUE(turned_rotation.isApprox(rot_z(M_PI / 2) * rot_z(M_PI / 2), 1e-12));
    // The relative rotation is multiplied on the right. The z turn above cannot show this, since
    // two turns about z commute; a turn about x can.
    const Eigen::Matrix4d about_x = apply_relative_pose(current, {.relative_rotation = NDArray{M_PI / 2, 0, 0}});
    const Eigen::Matrix3d about_x_rotation = about_x.topLeftCorner<3, 3>();
    EXPECT_TRUE(about_x_rotation.isApprox(rot_z(M_PI / 2) * rot_x(M_PI / 2), 1e-12));  // own frame

    // Half angle 0.2, so the turn is 0.4 about z and the result below is pi/2 + 0.4.
    const NDArray quat{std::cos(0.2), 0, 0, std::sin(0.2)};
    const Eigen::Matrix4d by_rotation = apply_relative_pose(current, {.relative_rotation = quat});
    const Eigen::Matrix4d by_quaternion =
        apply_relative_pose(current, {.relative_quaternion = NDArray(Eigen::RowVector4d(std::cos(0.2), 0, 0, std::sin(0.2)))});
    EXPECT_TRUE(by_rotation.isApprox(by_quaternion, 1e-12));
    const Eigen::Matrix3d by_rotation_block = by_rotation.topLeftCorner<3, 3>();
    EXPECT_TRUE(by_rotation_block.isApprox(rot_z(M_PI / 2 + 0.4), 1e-12));

    // The position is also short by one element, but giving two rotation parameters is reported
    // first.
    expect_message([&] {
        apply_relative_pose(current, {.relative_position = NDArray{1, 2}, .relative_rotation = quat, .relative_rpy = NDArray{0, 0, 0}});
    }, "Can only specify one rotation parameter: relative_rotation, relative_quaternion, or relative_rpy");
    expect_message([&] { apply_relative_pose(current, {.relative_position = NDArray{1, 2}}); },
                   "Relative position must have 3 elements, got 2");
    expect_message([&] { apply_relative_pose(current, {.relative_rotation = NDArray(Eigen::RowVector4d(1, 0, 0, 0))}); },
                   "Relative rotation must be 3 elements (RPY),4 elements (quaternion), or 3x3 matrix, got shape (1, 4)");
    expect_message([&] { apply_relative_pose(current, {.relative_quaternion = NDArray{1, 0, 0}}); },
                   "Relative quaternion must have 4 elements, got 3");
    expect_message([&] { apply_relative_pose(current, {.relative_rpy = NDArray{1, 0}}); }, "Relative RPY must have 3 elements, got 2");
    // None of the calls above, failed ones included, may have written to their input.
    EXPECT_EQ(current, original);
}

// With both the current rotation and the relative one unusable, which error is reported follows
// the order of the conversions: the current rotation first for relative_rotation and
// relative_rpy, the relative one first for relative_quaternion (a count error always first).
TEST(Poses, RelativeMovesConvertTheCurrentRotationInTheirOwnOrder) {
    Eigen::Matrix4d broken = Eigen::Matrix4d::Identity();
    // One NaN in the rotation block makes the current rotation unusable while the position stays
    // valid.
    broken(0, 1) = NAN;
    const std::string current_error = "Rotation matrix has non-finite entries";
    const std::string zero_quaternion = "Found zero norm quaternions in `quat`.";
    struct Case {
        RelativePose relative;
        std::string message;
    };
    // In the first row the relative rotation has shape (1, 4), which is refused with a sound
    // current pose. Here the current rotation is reported instead, so it is converted before that
    // shape is judged.
    const Case cases[] = {
        {{.relative_rotation = NDArray(Eigen::RowVector4d(1, 0, 0, 0))}, current_error},
        {{.relative_rotation = NDArray{0, 0, 0, 0}}, current_error},
        {{.relative_rotation = NDArray{0.1, 0.2, 0.3}}, current_error},
        {{.relative_quaternion = NDArray{0, 0, 0, 0}}, zero_quaternion},
        {{.relative_quaternion = NDArray{1, 0, 0}}, "Relative quaternion must have 4 elements, got 3"},
        {{.relative_rpy = NDArray{0.1, 0.2, 0.3}}, current_error},
        {{.relative_rpy = NDArray{1, 0}}, "Relative RPY must have 3 elements, got 2"},
    };
    for (const auto& c : cases) expect_message([&] { apply_relative_pose(broken, c.relative); }, c.message);
}

TEST(Poses, InterpolationAlongTheScrew) {
    const SE3 a(Eigen::Matrix3d(rot_z(0.3)), Eigen::Vector3d(0, 0, 0));
    const SE3 b(Eigen::Matrix3d(rot_z(0.3)), Eigen::Vector3d(1, 2, 3));
    const SE3 mid = interpolate_poses(a, b, 0.5);
    EXPECT_TRUE(mid.translation.isApprox(Eigen::Vector3d(0.5, 1, 1.5), 1e-12));
    EXPECT_TRUE(mid.rotation.isApprox(rot_z(0.3), 1e-12));
    // Without a third argument the fraction is 0.1.
    EXPECT_TRUE(interpolate_poses(a, b).translation.isApprox(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-12));
    const SE3 quarter(Eigen::Matrix3d(rot_z(M_PI / 2)), Eigen::Vector3d::Zero());
    const SE3 eighth = interpolate_poses(SE3::Identity(), quarter, 0.5);
    EXPECT_TRUE(eighth.rotation.isApprox(rot_z(M_PI / 4), 1e-12));
    // isApprox is relative to the size of its operands and is no use against a zero vector, so the
    // norm is bounded instead.
    EXPECT_LT(eighth.translation.norm(), 1e-12);
    EXPECT_TRUE(interpolate_poses(a, b, 0.0).isApprox(a));
    EXPECT_TRUE(interpolate_poses(a, b, 1.0).isApprox(b, 1e-12));
}

// A quarter turn about z with a translation of 1 along x is a rotation about the vertical axis
// through (0.5, 0.5): half-way, the origin has turned an eighth about that axis. At random poses
// the motion is one screw: the two halves of alpha and 1 - alpha compose to the target, and the
// rotation angle grows linearly.
TEST(Poses, InterpolationIsTheScrewMotionBetweenThePoses) {
    const kinematics::SE3 a = kinematics::SE3::Identity();
    const kinematics::SE3 b(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), Eigen::Vector3d(1, 0, 0));
    const kinematics::SE3 mid = interpolate_poses(a, b, 0.5);
    EXPECT_TRUE(mid.rotation.isApprox(Eigen::AngleAxisd(M_PI / 4, Eigen::Vector3d::UnitZ()).toRotationMatrix(), 1e-12));
    // Seen from (0.5, 0.5), the origin starts at (-0.5, -0.5) and ends at (0.5, -0.5). Half-way it
    // lies straight below the axis at distance sqrt(0.5), so y is about -0.207. Interpolating the
    // translation linearly would give y = 0.
    EXPECT_NEAR(mid.translation.x(), 0.5, 1e-12);
    EXPECT_NEAR(mid.translation.y(), 0.5 - std::sqrt(0.5), 1e-12);
    EXPECT_NEAR(mid.translation.z(), 0.0, 1e-12);
    EXPECT_TRUE(interpolate_poses(a, b, 0.0).isApprox(a, 1e-14));
    EXPECT_TRUE(interpolate_poses(a, b, 1.0).isApprox(b, 1e-12));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int t = 0; t < 50; ++t) {
        Eigen::Quaterniond q1(u(rng), u(rng), u(rng), u(rng)), q2(u(rng), u(rng), u(rng), u(rng));
        // toRotationMatrix assumes a unit quaternion and would otherwise return a scaled or skewed
        // matrix.
        q1.normalize();
        q2.normalize();
        const kinematics::SE3 c(q1.toRotationMatrix(), Eigen::Vector3d(u(rng), u(rng), u(rng)));
        const kinematics::SE3 d(q2.toRotationMatrix(), Eigen::Vector3d(u(rng), u(rng), u(rng)));
        const double al = std::uniform_real_distribution<double>(0, 1)(rng);
        // r1 and r2 are the motions from c along the same screw for the fractions al and 1 - al.
        // Motions along one screw add up, so c * r1 * r2 has to land on d; mixing separate linear
        // paths for rotation and translation would miss it.
        const kinematics::SE3 r1 = c.inverse() * interpolate_poses(c, d, al);
        const kinematics::SE3 r2 = c.inverse() * interpolate_poses(c, d, 1 - al);
        EXPECT_TRUE((c * r1 * r2).isApprox(d, 1e-9));
        EXPECT_TRUE(interpolate_poses(c, d, 1.0).isApprox(d, 1e-9));
        EXPECT_TRUE(interpolate_poses(c, d, 0.0).isApprox(c, 1e-12));
        // AngleAxisd reports angles from 0 to pi, and al is at most 1, so the partial angle never
        // wraps around.
        Eigen::AngleAxisd full(c.rotation.transpose() * d.rotation), part(r1.rotation);
        EXPECT_NEAR(part.angle(), al * full.angle(), 1e-9);
    }
}

// Roll-pitch-yaw against rotations composed from angle-axis factors, back through the inverse
// conversion, quaternions of any scale and sign, the matrix form, and the three relative forms.
TEST(Poses, RotationFormsRoundTripAgainstIndependentlyComposedRotations) {
    std::mt19937 rng(99);
    // Pitch stays 1e-3 away from +-pi/2, because there roll and yaw are no longer unique and the
    // comparison of single angles below would fail.
    std::uniform_real_distribution<double> ang(-M_PI, M_PI), hp(-M_PI / 2 + 1e-3, M_PI / 2 - 1e-3);
    for (int t = 0; t < 200; ++t) {
        const double r = ang(rng), p = hp(rng), y = ang(rng);
        const Eigen::Matrix4d pose = pose_from_position_rpy(NDArray{1, 2, 3}, NDArray{r, p, y});
        const Eigen::Matrix3d ref = (Eigen::AngleAxisd(y, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(p, Eigen::Vector3d::UnitY()) *
                                     Eigen::AngleAxisd(r, Eigen::Vector3d::UnitX()))
                                        .toRotationMatrix();
        EXPECT_TRUE((pose.topLeftCorner<3, 3>().isApprox(ref, 1e-12)));
        const Eigen::Vector3d back = kinematics::matrixToRpy(ref);
        EXPECT_NEAR(back(0), r, 1e-9);
        EXPECT_NEAR(back(1), p, 1e-9);
        EXPECT_NEAR(back(2), y, 1e-9);
        Eigen::Quaterniond q(ref);
        // Odd trials flip the sign and all are rescaled: q, -q and any non-zero multiple stand for
        // the same rotation once normalised.
        const double s = std::uniform_real_distribution<double>(0.1, 10)(rng) * (t % 2 ? -1 : 1);
        const Eigen::Matrix4d pq = pose_from_position_quaternion(NDArray{1, 2, 3}, NDArray{s * q.w(), s * q.x(), s * q.y(), s * q.z()});
        EXPECT_TRUE((pq.topLeftCorner<3, 3>().isApprox(ref, 1e-12)));
        const Eigen::Matrix4d pr = pose_from_position_rotation(NDArray{1, 2, 3}, NDArray(Eigen::Matrix3d(ref)));
        EXPECT_TRUE(pr.isApprox(pose, 1e-12));
        EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        // The same relative rotation in three forms, one field set in each record, since setting
        // two is an error.
        RelativePose a, b, c;
        a.relative_rpy = NDArray{0.1, -0.2, 0.3};
        b.relative_rotation = NDArray{0.1, -0.2, 0.3};
        Eigen::Quaterniond rq(kinematics::rpyToMatrix(0.1, -0.2, 0.3));
        c.relative_quaternion = NDArray{rq.w(), rq.x(), rq.y(), rq.z()};
        const auto ra = apply_relative_pose(pose, a), rb = apply_relative_pose(pose, b), rc = apply_relative_pose(pose, c);
        EXPECT_TRUE(ra.isApprox(rb, 1e-12));
        EXPECT_TRUE(ra.isApprox(rc, 1e-12));
        EXPECT_TRUE((ra.topLeftCorner<3, 3>().isApprox(ref * kinematics::rpyToMatrix(0.1, -0.2, 0.3), 1e-12)));
    }
    // At pitch +pi/2 just the difference of roll and yaw matters (0.3 + 0.4 = 0.7), at -pi/2 their
    // sum (-0.1). The angles that come back may differ from those put in, so the matrices are
    // compared.
    for (double p : {M_PI / 2, -M_PI / 2}) {
        const Eigen::Matrix3d R = kinematics::rpyToMatrix(0.3, p, -0.4);
        const Eigen::Vector3d back = kinematics::matrixToRpy(R);
        EXPECT_TRUE(kinematics::rpyToMatrix(back).isApprox(R, 1e-9)) << back.transpose();
    }
}

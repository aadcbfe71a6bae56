// Certification of straight joint-space segments: judged against dense sampling of the segment,
// on the arm-with-slider fixture and on quilo-1's arms.
#include <gtest/gtest.h>

#include <random>

#include "tarvelkin/plan/path_certification.hpp"
#include "tests/plan/plan_test_support.hpp"

namespace tarvelkin {
namespace {

// Smallest clearance (distance minus padding over the active pairs) at `samples` + 1 evenly spaced
// points of the segment.
double sampled_clearance(RobotWrapper& robot, const Eigen::VectorXd& a, const Eigen::VectorXd& b, double padding,
                         int samples) {
    double smallest = 1e9;
    for (int i = 0; i <= samples; ++i) {
        const Eigen::VectorXd q = a + (b - a) * (static_cast<double>(i) / samples);
        kinematics::computeDistances(robot.model, robot.data, robot.collision_model, robot.collision_data, q);
        for (const auto& result : robot.collision_data.distanceResults) smallest = std::min(smallest, result.min_distance - padding);
    }
    return smallest;
}

Eigen::VectorXd uniform_q(const RobotWrapper& robot, std::mt19937& rng) {
    Eigen::VectorXd q(robot.nq());
    for (int i = 0; i < robot.nq(); ++i)
        q(i) = std::uniform_real_distribution<double>(robot.model.lowerPositionLimit(i), robot.model.upperPositionLimit(i))(rng);
    return q;
}

TEST(SegmentCertification, SegmentsThroughAThinCollisionAreNotCertifiedThoughBothEndsAreFree) {
    RobotPtr robot = test_support::load_arm_robot();
    const plan::SegmentCertifier certifier(*robot);
    auto q = [](double j1, double j2, double j3, double j4) { return (Eigen::VectorXd(4) << j1, j2, j3, j4).finished(); };
    struct Case {
        const char* what;
        Eigen::VectorXd a, b;
        double padding;
        bool free;
    };
    // The slider's sphere sweeps over link2's sphere around j4 = 0.15 (0.05 gap at j4 = 0).
    const Case cases[] = {
        {"slider across link2's sphere", q(0, 0, 0, 0), q(0, 0, 0, 0.3), 0.0, false},
        {"slider up to just short of it", q(0, 0, 0, 0), q(0, 0, 0, 0.03), 0.0, true},
        {"the same with a padding it breaks", q(0, 0, 0, 0), q(0, 0, 0, 0.03), 0.04, false},
        {"a point segment", q(0, 0, 0, 0), q(0, 0, 0, 0), 0.0, true},
        {"arm swung away from the slider", q(0, 0, 0, 0), q(0.8, -0.5, 1.0, 0.0), 0.0, true},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(check_collisions_at_state(*robot, c.a, c.padding).is_collision_present && c.free) << c.what;
        EXPECT_EQ(certifier.segment_is_free(*robot, c.a, c.b, c.padding), c.free) << c.what;
        EXPECT_EQ(sampled_clearance(*robot, c.a, c.b, c.padding, 4000) > 0.0, c.free) << c.what;
    }
}

// Soundness on random segments: a certified segment is free at every sampled point; a segment a
// sample shows colliding is never certified.
TEST(SegmentCertification, CertifiedSegmentsAreFreeAtEverySampledPoint) {
    struct Robot {
        const char* what;
        RobotPtr robot;
        double length;  // joint-space step from a random free state
    };
    const Robot robots[] = {{"arm", test_support::load_arm_robot(), 0.6}, {"quilo-1 arms", test_support::load_quilo_arms(), 1.5}};
    for (const Robot& r : robots) {
        RobotWrapper& robot = *r.robot;
        const plan::SegmentCertifier certifier(robot);
        std::mt19937 rng(5);
        int certified = 0, refused = 0;
        for (int trial = 0; trial < 40; ++trial) {
            Eigen::VectorXd a;
            do a = uniform_q(robot, rng);
            while (check_collisions_at_state(robot, a).is_collision_present);
            Eigen::VectorXd direction = Eigen::VectorXd::NullaryExpr(robot.nq(), [&] {
                return std::normal_distribution<double>(0.0, 1.0)(rng);
            });
            const Eigen::VectorXd b = (a + r.length * direction.normalized())
                                          .cwiseMax(robot.model.lowerPositionLimit)
                                          .cwiseMin(robot.model.upperPositionLimit);
            const bool free = certifier.segment_is_free(robot, a, b, 0.0);
            const double clearance = sampled_clearance(robot, a, b, 0.0, 400);
            if (free) {
                EXPECT_GT(clearance, 0.0) << r.what << " trial " << trial;
                ++certified;
            }
            if (clearance <= 0.0) {
                EXPECT_FALSE(free) << r.what << " trial " << trial;
                ++refused;
            }
        }
        EXPECT_GT(certified, 0) << r.what;  // the family holds both kinds
        EXPECT_GT(refused, 0) << r.what;
    }
}

// A path whose middle segment passes its sampled states but not its certificate (the slider
// crosses link2's sphere between j4 = 0 and 0.3): only that segment is searched again, the
// replacement is certified before it is taken, and a path that cannot be mended is refused.
TEST(CertifyAndRepair, OnlyAFailingSegmentIsReplacedAndOnlyByACertifiedOne) {
    RobotPtr robot = test_support::load_arm_robot();
    const plan::SegmentCertifier certifier(*robot);
    auto q = [](double j1, double j2, double j3, double j4) { return (Eigen::VectorXd(4) << j1, j2, j3, j4).finished(); };
    const Eigen::VectorXd a = q(0, 0, 0, 0), b = q(0, 0, 0, 0.3), c = q(0.8, -0.5, 1.0, 0.3);
    // Around the sphere: swing the arm away, move the slider, swing back.
    const std::vector<Eigen::VectorXd> detour = {a, q(0.8, -0.5, 1.0, 0.0), q(0.8, -0.5, 1.0, 0.3), b};
    ASSERT_FALSE(certifier.segment_is_free(*robot, a, b, 0.0));
    ASSERT_FALSE(check_collisions_at_state(*robot, a).is_collision_present);
    ASSERT_FALSE(check_collisions_at_state(*robot, b).is_collision_present);
    ASSERT_TRUE(certifier.segment_is_free(*robot, b, c, 0.0));
    for (std::size_t k = 0; k + 1 < detour.size(); ++k) ASSERT_TRUE(certifier.segment_is_free(*robot, detour[k], detour[k + 1], 0.0));

    std::vector<std::pair<Eigen::VectorXd, Eigen::VectorXd>> asked;
    auto replan_with = [&](std::vector<Eigen::VectorXd> answer) {
        return [&asked, answer](const Eigen::VectorXd& from, const Eigen::VectorXd& to) {
            asked.emplace_back(from, to);
            return answer;
        };
    };
    int repaired = -1;
    const auto forward = plan::certify_and_repair(*robot, certifier, {a, b, c}, 0.0, replan_with(detour), &repaired);
    ASSERT_TRUE(forward.has_value());
    EXPECT_EQ(repaired, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, a);
    EXPECT_EQ(asked[0].second, b);
    std::vector<Eigen::VectorXd> expected = detour;
    expected.push_back(c);
    EXPECT_EQ(*forward, expected);

    // A path that passes is returned as it is, without a search.
    asked.clear();
    EXPECT_EQ(plan::certify_and_repair(*robot, certifier, {b, c}, 0.0, replan_with(detour), &repaired),
              (std::vector<Eigen::VectorXd>{b, c}));
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(repaired, 0);

    // No replacement found, or one that fails its own certificate: no path.
    EXPECT_FALSE(plan::certify_and_repair(*robot, certifier, {a, b, c}, 0.0, replan_with({}), &repaired).has_value());
    EXPECT_FALSE(plan::certify_and_repair(*robot, certifier, {a, b, c}, 0.0, replan_with({a, b}), &repaired).has_value());
}

}  // namespace
}  // namespace tarvelkin

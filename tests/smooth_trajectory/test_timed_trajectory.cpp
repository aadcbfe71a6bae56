// The one value every processor returns: which parts each processor fills, and the result keys
// read as a view of what the value holds.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

const std::vector<std::string> kTimedKeys = {"method",    "ts",         "qs",            "qds",  "qdds",
                                             "duration", "positions", "velocities", "accelerations", "times"};
const std::vector<std::string> kSmoothedKeys = {"method", "positions", "velocities"};

// The KeyError text of a keyed read, or "" when the key answers.
std::string key_error(const std::function<void()>& read) {
    try {
        read();
    } catch (const KeyError& e) {
        return e.what();
    }
    return "";
}

void expect_generator_names_missing(const TimedTrajectory& t) {
    EXPECT_EQ(key_error([&] { t.ts(); }), "'ts'");
    EXPECT_EQ(key_error([&] { t.qs(); }), "'qs'");
    EXPECT_EQ(key_error([&] { t.qds(); }), "'qds'");
    EXPECT_EQ(key_error([&] { t.qdds(); }), "'qdds'");
    for (const char* key : {"ts", "qs", "qds", "qdds", "duration", "times", "accelerations"}) EXPECT_FALSE(t.contains(key)) << key;
}

TEST(TimedTrajectory, EveryProcessorFillsItsPartsAndLeavesTheOthersEmpty) {
    const RobotPtr& arms = test_support::quilo1_arms();
    const Eigen::MatrixXd waypoints = test_support::random_waypoints(*arms, 4, 7);
    auto toppra_config = std::make_shared<ToppraTrajectoryConfig>();
    toppra_config->verbose = false;
    std::vector<std::unique_ptr<BaseTrajectory>> processors;
    processors.push_back(std::make_unique<TOPPRATrajectoryGenerator>(arms, toppra_config));
    processors.push_back(std::make_unique<RuckigTrajectorySmoothing>(arms, std::make_shared<RuckigTrajectorySmoothingConfig>()));
    auto gaussian_config = std::make_shared<GaussianTrajectorySmoothingConfig>();
    gaussian_config->sigma_time = 0.0;  // the unsmoothed path: random rows may cut through the robot when averaged
    processors.push_back(std::make_unique<GaussianTrajectorySmoothing>(arms, gaussian_config));

    for (const auto& processor : processors) {
        const std::string method = processor->get_trajectory_type();
        SCOPED_TRACE(method);
        const TimedTrajectory t = processor->process_trajectory(waypoints, {.control_frequency = 50.0});
        // The processor stamps its own kind, which reads back as its type name.
        EXPECT_EQ(t.method, trajectory_method_from_name(method));
        EXPECT_EQ(t.method_name(), method);
        const Eigen::Index rows = t.positions.rows();
        ASSERT_GT(rows, 0);
        EXPECT_EQ(t.positions.cols(), waypoints.cols());
        EXPECT_EQ(t.velocities.rows(), rows);
        EXPECT_EQ(t.velocities.cols(), waypoints.cols());
        if (method == "toppra") {
            EXPECT_TRUE(t.is_time_parametrised());
            EXPECT_EQ(t.keys(), kTimedKeys);
            EXPECT_EQ(t.times.size(), rows);
            EXPECT_EQ(t.accelerations.rows(), rows);
            ASSERT_TRUE(t.duration);
            EXPECT_EQ(t.times(rows - 1), *t.duration);
            // The generator's names are the same arrays, not copies.
            EXPECT_EQ(&t.ts(), &t.times);
            EXPECT_EQ(&t.qs(), &t.positions);
            EXPECT_EQ(&t.qds(), &t.velocities);
            EXPECT_EQ(&t.qdds(), &t.accelerations);
        } else {
            EXPECT_FALSE(t.is_time_parametrised());
            EXPECT_EQ(t.keys(), kSmoothedKeys);
            EXPECT_EQ(t.times.size(), 0);
            EXPECT_EQ(t.accelerations.size(), 0);
            EXPECT_FALSE(t.duration);
            EXPECT_EQ(rows, method == "ruckig" ? waypoints.rows() - 1 : waypoints.rows());
            expect_generator_names_missing(t);
        }
    }
}

// A timing shorter than one sample period has no samples, yet it is still a timing: every key is
// there, holding empty arrays, and the duration is kept.
TEST(TimedTrajectory, ATimingWithoutSamplesKeepsEveryKey) {
    TimedTrajectory still{.method = TrajectoryMethod::toppra, .positions = Eigen::MatrixXd(0, 4), .velocities = Eigen::MatrixXd(0, 4),
                          .accelerations = Eigen::MatrixXd(0, 4), .times = Eigen::VectorXd(0), .duration = 0.0};
    EXPECT_EQ(still.keys(), kTimedKeys);
    for (const std::string& key : kTimedKeys) EXPECT_TRUE(still.contains(key)) << key;
    EXPECT_EQ(still.ts().size(), 0);
    EXPECT_EQ(still.qds().rows(), 0);
}

// The keys follow what the value holds, whatever name it carries: a path without velocities
// reports none, and no name makes an untimed value answer to the generator's names.
TEST(TimedTrajectory, KeysFollowTheContentNotTheName) {
    const TimedTrajectory bare{.method = TrajectoryMethod::gaussian, .positions = Eigen::MatrixXd::Zero(3, 2)};
    EXPECT_EQ(bare.keys(), (std::vector<std::string>{"method", "positions"}));
    EXPECT_FALSE(bare.contains("velocities"));

    const TimedTrajectory named_toppra{.method = TrajectoryMethod::toppra, .positions = Eigen::MatrixXd::Zero(3, 2),
                                       .velocities = Eigen::MatrixXd::Zero(3, 2)};
    EXPECT_EQ(named_toppra.keys(), kSmoothedKeys);
    expect_generator_names_missing(named_toppra);
}

}  // namespace
}  // namespace tarvelkin

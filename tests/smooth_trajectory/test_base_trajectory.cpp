// The processor interface: waypoint checks and their order, configuration identity, result keys.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

// A processor that defers to the interface's own process_trajectory.
class DeferringProcessor : public BaseTrajectory {
public:
    DeferringProcessor(std::shared_ptr<RobotWrapper> robot, TrajectoryConfig config)
        : BaseTrajectory(std::move(robot), std::move(config), "deferring") {}
    using BaseTrajectory::process_trajectory;
    // Checking first decides which error a caller sees: a badly shaped array stops here with
    // InvalidArgumentError, and only a well-shaped one goes on to the base call. The
    // using-declaration above keeps the base's other overloads callable, since this override would
    // otherwise hide them by name.
    TrajectoryResult process_trajectory(const Eigen::MatrixXd& waypoints, const TrajectoryOptions& options) override {
        validate_waypoints(waypoints);
        return BaseTrajectory::process_trajectory(waypoints, options);
    }
};

// GoogleTest builds a new fixture for each test, so replacing the configuration in one test cannot
// affect another. Members initialise in declaration order: processor must stay below robot and
// config, which its initialiser reads.
class BaseTrajectoryTest : public ::testing::Test {
protected:
    RobotPtr robot = test_support::load_slider_arm();
    std::shared_ptr<GaussianTrajectorySmoothingConfig> config = std::make_shared<GaussianTrajectorySmoothingConfig>();
    DeferringProcessor processor{robot, config};
};

// Turns the outcome into text so a table can compare it: the exception's message when refused, an
// empty string when accepted. Any other exception type escapes and fails the calling test.
std::string validation_message(const BaseTrajectory& p, const NDArray& waypoints) {
    try {
        p.validate_waypoints(waypoints);
    } catch (const InvalidArgumentError& e) {
        return e.what();
    }
    return "";
}

TEST_F(BaseTrajectoryTest, ConstructionStoresRobotConfigTypeAndDof) {
    EXPECT_EQ(processor.dof(), 4);
    EXPECT_EQ(processor.robot().get(), robot.get());
    EXPECT_EQ(processor.get_trajectory_type(), "deferring");
    // std::get throws if the variant holds another alternative, so this line checks the type as
    // well as the address. Comparing pointers shows that the caller's own record is kept, not an
    // equal copy.
    EXPECT_EQ(std::get<std::shared_ptr<GaussianTrajectorySmoothingConfig>>(processor.get_config()).get(), config.get());
}

TEST_F(BaseTrajectoryTest, WaypointChecksRunInOrderWithTheirMessages) {
    const std::string not2d = "Waypoints must be a 2D array of shape (N, dof)";
    const std::string too_few = "At least two waypoints are required";
    struct Case {
        const char* what;
        NDArray waypoints;
        std::string message;  // empty: passes
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Inputs that break two rules at once pin the order. Shape {1, 7} has too few rows and the
    // wrong width, and must report the rows. Shape {3, 0} has enough rows, so it gets as far as
    // the width check and reports 0 DOF.
    const std::vector<Case> cases = {
        {"two rows of dof", NDArray(std::vector<double>(8, 0.1), {2, 4}), ""},
        {"NaN values pass", NDArray({nan, 0, 0, 0, 0, nan, 0, 0}, {2, 4}), ""},
        {"one-dimensional", NDArray({0.0, 0.1, 0.2, 0.3}), not2d},
        {"three-dimensional", NDArray(std::vector<double>(24, 0.0), {3, 2, 4}), not2d},
        {"zero-dimensional", NDArray({0.0}, {}), not2d},
        {"one row", NDArray(std::vector<double>(4, 0.0), {1, 4}), too_few},
        {"zero rows", NDArray({}, {0, 4}), too_few},
        {"one row of the wrong width", NDArray(std::vector<double>(7, 0.0), {1, 7}), too_few},
        {"dof + 1 columns", NDArray(std::vector<double>(10, 0.0), {2, 5}), "Waypoints have 5 DOF, expected 4"},
        {"no columns", NDArray({}, {3, 0}), "Waypoints have 0 DOF, expected 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(validation_message(processor, c.waypoints), c.message) << c.what;
}

TEST_F(BaseTrajectoryTest, EigenArgumentsAreCheckedTheSameWay) {
    EXPECT_NO_THROW(processor.validate_waypoints(Eigen::MatrixXd::Zero(2, 4)));
    // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                processor.validate_waypoints(Eigen::MatrixXd::Zero(2, 3));
            } catch (const InvalidArgumentError& e) {
                EXPECT_STREQ(e.what(), "Waypoints have 3 DOF, expected 4");
                throw;
            }
        },
        InvalidArgumentError);
    EXPECT_THROW(processor.validate_waypoints(Eigen::MatrixXd::Zero(1, 4)), InvalidArgumentError);
    try {
        // The expected message is the one for a wrong number of dimensions. Taken as a 4 x 1
        // matrix, the vector would have passed that check and been refused for having 1 DOF.
        processor.process_trajectory(Eigen::VectorXd::Zero(4));
        FAIL() << "a vector was accepted as waypoints";
    } catch (const InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(), "Waypoints must be a 2D array of shape (N, dof)");
    }
}

TEST_F(BaseTrajectoryTest, TheInterfacesOwnProcessingIsNotImplemented) {
    try {
        processor.process_trajectory(Eigen::MatrixXd::Zero(2, 4));
        FAIL() << "the interface's process_trajectory returned";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Subclasses must implement process_trajectory()");
    }
    // Array arguments reach the same operation once they pass the checks.
    EXPECT_THROW(processor.process_trajectory(NDArray(std::vector<double>(8, 0.0), {2, 4})), NotImplementedError);
    // The same eight values as above, but as four rows of two: the width check refuses them before
    // the base operation is reached.
    EXPECT_THROW(processor.process_trajectory(NDArray(std::vector<double>(8, 0.0), {4, 2})), InvalidArgumentError);
}

TEST_F(BaseTrajectoryTest, UpdateConfigReplacesTheRecordOnly) {
    auto other = std::make_shared<RuckigTrajectorySmoothingConfig>();
    processor.update_config(other);
    // The new record is of a different alternative than the one given at construction, yet the
    // type name and dof checked below stay as they were.
    EXPECT_EQ(std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(processor.get_config()).get(), other.get());
    EXPECT_EQ(processor.get_trajectory_type(), "deferring");
    EXPECT_EQ(processor.dof(), 4);
}

TEST_F(BaseTrajectoryTest, AMissingRobotOrRecordIsRefused) {
    EXPECT_THROW(DeferringProcessor(nullptr, config), InvalidArgumentError);
    // This pointer is null but typed, so the variant does hold an alternative; the refusal has to
    // come from looking at the pointer inside it.
    EXPECT_THROW(DeferringProcessor(robot, std::shared_ptr<ToppraTrajectoryConfig>()), InvalidArgumentError);
}

TEST(TrajectoryResultTest, KeysFollowWhatTheResultHolds) {
    TrajectoryResult smoothed{TrajectoryMethod::gaussian, Eigen::MatrixXd::Zero(3, 2), Eigen::MatrixXd::Zero(3, 2), {}, {}, {}};
    EXPECT_EQ(smoothed.keys(), (std::vector<std::string>{"method", "positions", "velocities"}));
    EXPECT_TRUE(smoothed.contains("velocities"));
    EXPECT_FALSE(smoothed.contains("qs"));
    // The positions are filled in, yet asking for them as qs throws: a smoothed result does not
    // offer the short names.
    EXPECT_THROW(smoothed.qs(), KeyError);
    EXPECT_THROW(smoothed.ts(), KeyError);

    TrajectoryResult timed{TrajectoryMethod::toppra, Eigen::MatrixXd::Ones(3, 2), Eigen::MatrixXd::Zero(3, 2),
                           Eigen::MatrixXd::Zero(3, 2), Eigen::VectorXd::LinSpaced(3, 0.0, 1.0), 1.0};
    EXPECT_EQ(timed.keys(), (std::vector<std::string>{"method", "ts", "qs", "qds", "qdds", "duration", "positions",
                                                      "velocities", "accelerations", "times"}));
    // Equal addresses mean the short names return references to the stored members, not copies.
    EXPECT_EQ(&timed.qs(), &timed.positions);
    EXPECT_EQ(&timed.ts(), &timed.times);
}

}  // namespace
}  // namespace tarvelkin

// The processor and default-configuration registries: lookups, messages, shared defaults.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/smooth_trajectory/smooth_trajectory.hpp"
#include "tests/smooth_trajectory/trajectory_test_support.hpp"

namespace tarvelkin {
namespace {

// Checks the lookups by name that yield a processor class or its default configuration record, and
// how the two combine in construct. Failed lookups go through message_of, which turns an
// InvalidArgumentError into its text and gives an empty string if nothing is thrown, so a lookup
// that wrongly succeeds fails the text comparison. Other exceptions pass through it and fail the
// test. The default records are shared by the whole process, so a test that changes one must put
// it back.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidArgumentError& e) {
        return e.what();
    }
    return "";
}

// Vector equality also compares positions, so registering the same three names in another order
// fails here.
TEST(TrajectoryRegistryTest, TablesHoldTheThreeProcessorsInOrder) {
    const std::vector<std::string> names{"toppra", "ruckig", "gaussian"};
    EXPECT_EQ(TRAJECTORY_PROCESSOR_REGISTRY().keys(), names);
    EXPECT_EQ(TRAJECTORY_CONFIG_REGISTRY().keys(), names);
    EXPECT_EQ(get_trajectory_processor("toppra").class_name, "TOPPRATrajectoryGenerator");
    EXPECT_EQ(get_trajectory_processor("ruckig").class_name, "RuckigTrajectorySmoothing");
    EXPECT_EQ(get_trajectory_processor("gaussian").class_name, "GaussianTrajectorySmoothing");

    // Appending to the returned list must not reach the registry, which the second call confirms
    // by giving three names again.
    auto listed = list_available_processors();
    EXPECT_EQ(listed, names);
    listed.push_back("extra");
    EXPECT_EQ(list_available_processors(), names);
}

// Near misses in case, trailing space and the empty name must fail rather than be normalised. The
// message quotes the name, which keeps the extra space in 'toppra ' visible.
TEST(TrajectoryRegistryTest, UnregisteredNamesAreReportedWithTheOptions) {
    EXPECT_EQ(message_of([] { get_trajectory_processor("smooth"); }),
              "Trajectory processor 'smooth' is not registered. Available options: ['toppra', 'ruckig', 'gaussian']");
    EXPECT_EQ(message_of([] { get_trajectory_processor("Toppra"); }),
              "Trajectory processor 'Toppra' is not registered. Available options: ['toppra', 'ruckig', 'gaussian']");
    EXPECT_EQ(message_of([] { get_trajectory_config("toppra "); }),
              "Trajectory config 'toppra ' is not registered. Available options: ['toppra', 'ruckig', 'gaussian']");
    EXPECT_EQ(message_of([] { get_trajectory_config(""); }),
              "Trajectory config '' is not registered. Available options: ['toppra', 'ruckig', 'gaussian']");
}

TEST(TrajectoryRegistryTest, AvailabilityIsAnExactMatch) {
    EXPECT_TRUE(is_processor_available("gaussian"));
    EXPECT_TRUE(is_processor_available("toppra"));
    EXPECT_FALSE(is_processor_available(""));
    EXPECT_FALSE(is_processor_available("GAUSSIAN"));
    EXPECT_FALSE(is_processor_available("ruckig "));
}

TEST(TrajectoryRegistryTest, DefaultRecordsHaveTheirDefaults) {
    // std::get throws if the variant holds another record type, so these lines also check which
    // type each name maps to.
    const auto toppra = std::get<std::shared_ptr<ToppraTrajectoryConfig>>(get_trajectory_config("toppra"));
    const auto ruckig = std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(get_trajectory_config("ruckig"));
    const auto gaussian = std::get<std::shared_ptr<GaussianTrajectorySmoothingConfig>>(get_trajectory_config("gaussian"));
    EXPECT_FALSE(toppra->duration.has_value());
    EXPECT_DOUBLE_EQ(toppra->joint_acc_limits, 10.472);
    EXPECT_TRUE(toppra->verbose);
    EXPECT_DOUBLE_EQ(ruckig->dt, 0.01);
    EXPECT_DOUBLE_EQ(ruckig->safety_factor, 2.0);
    EXPECT_DOUBLE_EQ(gaussian->sigma_time, 0.1);
    EXPECT_DOUBLE_EQ(gaussian->control_frequency, 250.0);
}

TEST(TrajectoryRegistryTest, OneSharedDefaultObjectPerName) {
    const auto first = std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(get_trajectory_config("ruckig"));
    const auto second = std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(get_trajectory_config("ruckig"));
    EXPECT_EQ(first.get(), second.get());

    const RobotPtr& robot = test_support::quilo1_arms();
    const auto& ruckig = get_trajectory_processor("ruckig");
    auto before = ruckig.construct(robot, get_trajectory_config("ruckig"));
    // Writing through the shared pointer changes the registry's own record, so the next lookup
    // sees 4.0.
    first->safety_factor = 4.0;
    EXPECT_DOUBLE_EQ(std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(get_trajectory_config("ruckig"))->safety_factor, 4.0);
    auto after = ruckig.construct(robot, get_trajectory_config("ruckig"));
    // Restored before the checks, because the reference casts below throw on a wrong type and the
    // changed default would then leak into other tests.
    first->safety_factor = 2.0;

    // Settings are copied when a processor is built: the change reaches only the later one.
    EXPECT_DOUBLE_EQ(dynamic_cast<RuckigTrajectorySmoothing&>(*before).safety_factor(), 2.0);
    // Still 4.0 although the record is back at 2.0, so the processor does not read the factor from
    // the record on each call.
    EXPECT_DOUBLE_EQ(dynamic_cast<RuckigTrajectorySmoothing&>(*after).safety_factor(), 4.0);
    // The processor holds the registry's very object.
    EXPECT_EQ(std::get<std::shared_ptr<RuckigTrajectorySmoothingConfig>>(after->get_config()).get(), first.get());
}

TEST(TrajectoryRegistryTest, ClassesBuildTheirProcessorsAndRefuseOtherRecords) {
    const RobotPtr robot = test_support::load_slider_arm();
    for (const std::string name : {"toppra", "ruckig", "gaussian"}) {
        auto processor = get_trajectory_processor(name).construct(robot, get_trajectory_config(name));
        // ASSERT ends the test on null, since the next lines dereference the pointer.
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ(processor->get_trajectory_type(), name);
        EXPECT_EQ(processor->dof(), 4);
    }
    // The temporary processor lives until the end of the full expression, so the cast runs on a
    // live object.
    EXPECT_NE(dynamic_cast<TOPPRATrajectoryGenerator*>(
                  get_trajectory_processor("toppra").construct(robot, get_trajectory_config("toppra")).get()),
              nullptr);
    // FAIL is reached only if construct accepts the mismatched record; an exception other than
    // TypeError escapes and fails the test too.
    try {
        get_trajectory_processor("toppra").construct(robot, get_trajectory_config("gaussian"));
        FAIL() << "a Gaussian record built the time-parametrising generator";
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "TOPPRATrajectoryGenerator needs a ToppraTrajectoryConfig, got a GaussianTrajectorySmoothingConfig");
    }
}

}  // namespace
}  // namespace tarvelkin

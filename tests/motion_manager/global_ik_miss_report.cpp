// A global IK miss names the closest state its search saw: from quilo-1's initial configuration,
// with the right hand asked 1 cm below the hanging arm's reach, the start itself is 1 cm (a pose
// error of 1e-4) away, and the report must not name a state farther than that.
#include <gtest/gtest.h>

#include <string>

#include "tarvelkin/core/random.hpp"
#include "tests/motion_manager/manager_test_support.hpp"

namespace tarvelkin {
namespace {

double number_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + label.size()));
}

TEST(GlobalIKMissReport, TheReportedStateIsNoFartherThanTheStart) {
    seed_random(39);
    MotionManagerOptions options = test_support::local_only_options();
    options.init_global_ik = true;
    MotionManager manager(options);
    PoseMatrixMap targets;
    for (const auto& [name, pose] : manager.fk({"L_ee", "R_ee"}, std::nullopt, false)) {
        SE3 target = pose;
        if (name == "R_ee") target.translation.z() -= 0.01;
        targets.insert_or_assign(name, Eigen::MatrixXd(target.toHomogeneousMatrix()));
    }
    for (const char* type : {"hybrid", "pink"}) {
        const std::string text =
            test_support::message_of<NoIKSolutionError>([&] { manager.global_ik({.target_pose = targets, .type = type}); });
        ASSERT_NE(text.find("the best start misses its targets ("), std::string::npos) << type << ": " << text;
        // The start misses by 0.01 m at R_ee and nothing at L_ee: a summed squared error of 1e-4.
        // The summed error is named, with the threshold, only when it does not meet it.
        if (text.find("(pose error ") != std::string::npos) {
            EXPECT_LE(number_after(text, "(pose error "), 1.0001e-4) << type << ": " << text;
            EXPECT_GE(number_after(text, "(pose error "), number_after(text, " is not below the threshold ")) << type << ": " << text;
        } else {
            EXPECT_EQ(text.find("threshold"), std::string::npos) << type << ": " << text;
        }
        // The hybrid solver's threshold (0.001) is met by every state this close: what fails is a
        // per-frame bound.
        if (std::string(type) == "hybrid") {
            EXPECT_NE(text.find("more than the per-frame bound of "), std::string::npos) << type << ": " << text;
        }
        EXPECT_LE(number_after(text, "L_ee: position error "), 1e-3) << type << ": " << text;
        EXPECT_LE(number_after(text, "R_ee: position error "), 0.0101) << type << ": " << text;
    }
}

}  // namespace
}  // namespace tarvelkin

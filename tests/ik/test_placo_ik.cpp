// The whole-body solver without its back-end: the class exists, every construction fails with the
// missing-component error, and the registries still offer "local_placo".
#include <gtest/gtest.h>

#include <algorithm>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/ik/ik.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin {
namespace {

constexpr const char* kMissing = "placo is required for LocalPlacoIKSolver but is not installed";

template <typename Call>
void expect_missing(Call&& call) {
    try {
        call();
        FAIL() << "construction must fail";
    } catch (const MissingComponentError& e) {
        EXPECT_STREQ(e.what(), kMissing);
    }
}

TEST(LocalPlacoIKSolverTest, AbsentBackEndFailsEveryConstruction) {
    static_assert(!placo_ik::PLACO_AVAILABLE);
    auto robot = test_support::load_fixture_robot("ik/slider_against_sphere.urdf", "ik/slider_against_sphere.srdf");
    const Eigen::VectorXd q = Eigen::VectorXd::Constant(1, 0.5);
    expect_missing([] { LocalPlacoIKSolver solver; });
    expect_missing([&] { LocalPlacoIKSolver solver(robot, std::make_shared<LocalPinkIKConfig>(), q); });
    expect_missing([] { LocalPlacoIKSolver solver(42, "anything"); });

    // The package offers the class, so the registry lists it in both tables.
    EXPECT_TRUE(PLACO_AVAILABLE());
    EXPECT_TRUE(is_solver_available("local_placo"));
    const auto names = list_available_solvers();
    const auto placo = std::find(names.begin(), names.end(), "local_placo");
    ASSERT_NE(placo, names.end());
    EXPECT_EQ(placo - std::find(names.begin(), names.end(), "local_pink"), 1);
    const IKSolverClass solver_class = get_ik_solver("local_placo");
    EXPECT_EQ(solver_class.class_name, "LocalPlacoIKSolver");
    expect_missing([&] { solver_class.construct(robot, get_ik_config("local_placo"), q); });

    auto config = std::dynamic_pointer_cast<LocalPinkIKConfig>(get_ik_config("local_placo"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->solver_name, "local_placo");
    EXPECT_EQ(config->dt, 0.02);
}

}  // namespace
}  // namespace tarvelkin

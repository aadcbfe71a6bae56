// The three global solvers of the common interface on one robot, "ee" registered, with few starts.
#pragma once

#include <Eigen/Core>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"
#include "tarvelkin/global_ik/global_hybrid_ik.hpp"
#include "tarvelkin/global_ik/global_pink_ik.hpp"
#include "tests/support/ik_robots.hpp"

namespace tarvelkin::test_support {

struct GlobalSolvers {
    // `pink_config` carries whatever else the task-based solver is to use; its start count is set here.
    GlobalSolvers(const RobotPtr& robot, int num_samples,
                  std::shared_ptr<GlobalPinkIKConfig> pink_config = std::make_shared<GlobalPinkIKConfig>()) {
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(robot->nq());
        pink_config->num_samples = num_samples;
        pink = std::make_unique<GlobalPinkIKSolver>(robot, std::move(pink_config), zero);
        auto hybrid_config = std::make_shared<GlobalHybridIKConfig>();
        hybrid_config->num_samples = num_samples;
        hybrid_config->enable_parallel_optimization = false;
        hybrid = std::make_unique<GlobalHybridIKSolver>(robot, hybrid_config, zero);
        casadi = std::make_unique<GlobalCasadiJointIKSolver>(robot, std::make_shared<GlobalCasadiJointIKConfig>(), zero);
        for (const auto& [name, solver] : all()) solver->add_target_frame("ee");
    }
    std::vector<std::pair<std::string, BaseIKSolver*>> all() const {
        return {{"global pink", pink.get()}, {"hybrid", hybrid.get()}, {"casadi", casadi.get()}};
    }
    std::unique_ptr<GlobalPinkIKSolver> pink;
    std::unique_ptr<GlobalHybridIKSolver> hybrid;
    std::unique_ptr<GlobalCasadiJointIKSolver> casadi;
};

}  // namespace tarvelkin::test_support

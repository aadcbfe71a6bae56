#include "tarvelkin/global_ik/global_hybrid_ik.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/target_normalisation.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace {

const GlobalHybridIKConfig& hybrid_config(const std::shared_ptr<IKConfig>& config) {
    const auto* hybrid = dynamic_cast<const GlobalHybridIKConfig*>(config.get());
    if (!hybrid) throw InvalidArgumentError("GlobalHybridIKSolver needs a GlobalHybridIKConfig");
    return *hybrid;
}

// The best accepted start so far and the rule that judges each start's result in start order.
struct SearchState {
    std::optional<Eigen::VectorXd> best_result;
    double best_error = std::numeric_limits<double>::infinity();
    int best_iteration = -1;
    double pose_error_threshold;

    // True when the search stops after this start.
    bool judge(int idx, const OptimizationResult& result) {
        if (result.success && result.fun < best_error) {
            best_result = result.x;
            best_error = result.fun;
            best_iteration = idx;
            logging::log().info("New best solution found at iteration " + std::to_string(idx) + " with error " +
                                py::repr(best_error));
        }
        if (best_error < pose_error_threshold) {
            logging::log().info("Pose error below threshold: " + py::repr(best_error) + " < " +
                                py::repr(pose_error_threshold) + ". Breaking early at iteration " + std::to_string(idx));
            return true;
        }
        return false;
    }

    void report_failure(int idx, const std::exception& e) {
        logging::log().warn("Optimization attempt " + std::to_string(idx) + " failed with error: " + e.what());
    }
};

// Worker threads of one parallel search; joined on every way out of it.
class WorkerThreads {
public:
    explicit WorkerThreads(std::atomic<bool>& stop) : stop_(stop) {}
    ~WorkerThreads() {
        stop_.store(true);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    std::vector<std::thread>& threads() { return threads_; }

private:
    std::atomic<bool>& stop_;
    std::vector<std::thread> threads_;
};

}  // namespace

GlobalHybridIKSolver::GlobalHybridIKSolver(std::shared_ptr<RobotWrapper> robot_, std::shared_ptr<IKConfig> config_,
                                           Eigen::VectorXd initial_joint_configuration_)
    : BaseIKSolver(std::move(robot_), std::move(config_), std::move(initial_joint_configuration_)) {
    const GlobalHybridIKConfig& record = hybrid_config(config);
    collision_penalty = record.collision_penalty;
    max_iterations = record.max_iterations;
    num_samples = record.num_samples;
    pose_error_threshold = record.pose_error_threshold;
    avoid_self_collisions = record.avoid_self_collisions;
    enable_parallel_optimization = record.enable_parallel_optimization;
    set_robot_global(robot);
}

IKResult GlobalHybridIKSolver::solve_ik(const IKRequest& request) {
    global_ik_detail::reject_extra_arguments(request, "GlobalHybridIKSolver");
    const PoseMatrixMap target_pose_dict =
        global_ik_detail::normalise_pose_targets(request, "target_pose_dict must be provided or derived from position/orientation");
    _validate_target_poses(target_pose_dict);

    std::vector<kinematics::SE3> target_se3_poses;
    std::vector<int> frame_ids;
    for (const auto& [frame, id] : target_frames_to_ids_dict) {
        target_se3_poses.push_back(global_ik_detail::pose_to_se3(frame, target_pose_dict.at(frame)));
        frame_ids.push_back(id);
    }

    const JointLimitMap limits = get_joint_position_limits(*robot);
    Eigen::MatrixX2d bounds(static_cast<Eigen::Index>(limits.size()), 2);
    Eigen::Index row = 0;
    for (const auto& [joint, range] : limits) {
        bounds(row, 0) = range.first;
        bounds(row, 1) = range.second;
        ++row;
    }

    const Eigen::MatrixXd collision_free_states =
        sample_states(*robot, {.collision_free = avoid_self_collisions, .num_of_samples = num_samples});
    const int n = static_cast<int>(collision_free_states.rows());

    std::vector<OptimizationArgs> optimization_args;
    optimization_args.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        optimization_args.push_back(OptimizationArgs{collision_free_states.row(i).transpose(), target_se3_poses, frame_ids,
                                                     bounds, max_iterations, collision_penalty, avoid_self_collisions});

    SearchState search{.pose_error_threshold = pose_error_threshold};
    if (enable_parallel_optimization) {
        logging::log().info("Starting parallel optimization with " + std::to_string(n) + " initial states");
        if (n > 0) {
            int workers = num_workers > 0 ? num_workers : static_cast<int>(std::thread::hardware_concurrency());
            workers = std::clamp(workers, 1, n);
            // Every worker evaluates on its own copy of the kinematic and collision data.
            std::vector<EvaluationData> scratch;
            scratch.reserve(static_cast<std::size_t>(workers));
            for (int w = 0; w < workers; ++w) scratch.emplace_back(*robot);

            std::vector<std::promise<OptimizationResult>> promises(static_cast<std::size_t>(n));
            std::vector<std::future<OptimizationResult>> futures;
            for (auto& p : promises) futures.push_back(p.get_future());
            std::atomic<int> next{0};
            std::atomic<bool> stop{false};
            const RobotWrapper& model_owner = *robot;
            {
                WorkerThreads pool(stop);
                for (int w = 0; w < workers; ++w) {
                    auto work = [&, w] {
                        // Starts are taken in index order; none is begun once the search has stopped.
                        while (!stop.load()) {
                            const int i = next.fetch_add(1);
                            if (i >= n) return;
                            try {
                                promises[static_cast<std::size_t>(i)].set_value(
                                    optimize_state(model_owner, scratch[static_cast<std::size_t>(w)],
                                                   optimization_args[static_cast<std::size_t>(i)]));
                            } catch (...) {
                                promises[static_cast<std::size_t>(i)].set_exception(std::current_exception());
                            }
                        }
                    };
                    try {
                        pool.threads().emplace_back(work);
                    } catch (const std::system_error&) {
                        // The threads already running take every start.
                        if (pool.threads().empty()) throw;
                        break;
                    }
                }
                for (int idx = 0; idx < n; ++idx) {
                    bool done = false;
                    try {
                        done = search.judge(idx, futures[static_cast<std::size_t>(idx)].get());
                    } catch (const std::exception& e) {
                        search.report_failure(idx, e);
                    }
                    if (done) break;
                }
            }  // cancels the starts not yet begun and joins every thread
        }
    } else {
        logging::log().info("Starting sequential optimization with " + std::to_string(n) + " initial states");
        for (int idx = 0; idx < n; ++idx) {
            if (idx % 10 == 0)
                logging::log().info("Random restart iteration " + std::to_string(idx) + "/" + std::to_string(num_samples) +
                                    ", best error so far: " + py::repr(search.best_error));
            bool done = false;
            try {
                done = search.judge(idx, optimize_state(*robot, optimization_args[static_cast<std::size_t>(idx)]));
            } catch (const std::exception& e) {
                search.report_failure(idx, e);
            }
            if (done) break;
        }
    }

    if (!search.best_result) throw RuntimeError("IK solver failed to converge from any initial guess");
    logging::log().info("IK solved successfully. Final error: " + py::repr(search.best_error) +
                        ", Found at iteration: " + std::to_string(search.best_iteration) + "/" +
                        std::to_string(num_samples));

    const std::vector<std::string> names = get_joint_names(*robot);
    if (static_cast<Eigen::Index>(names.size()) != search.best_result->size())
        throw RuntimeError("The model has " + std::to_string(names.size()) + " joints but " +
                           std::to_string(search.best_result->size()) + " configuration coordinates");
    IKResult result;
    for (std::size_t i = 0; i < names.size(); ++i)
        result.joint_positions.insert_or_assign(names[i], (*search.best_result)(static_cast<Eigen::Index>(i)));
    result.in_collision =
        check_collisions_at_state(*robot, get_qpos_from_joint_dict(*robot, result.joint_positions), 0.0, true)
            .is_collision_present;
    result.within_limits = is_joints_within_limits(*robot, result.joint_positions);
    return result;
}

}  // namespace tarvelkin

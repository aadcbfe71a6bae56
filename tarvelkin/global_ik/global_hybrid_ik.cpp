#include "tarvelkin/global_ik/global_hybrid_ik.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tarvelkin/global_ik/target_normalisation.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace global_ik_detail {

// Worker threads and their evaluation data, made once and reused by every parallel search. One
// batch of starts at a time: `run` hands it out (workers take the starts in index order) and
// `wait` returns once every worker is idle again.
class SearchPool {
public:
    using Job = std::function<void(int worker, int start)>;

    SearchPool(const RobotWrapper& robot, int workers) : robot_(&robot), pairs_(robot.collision_model.collisionPairs.size()) {
        scratch_.reserve(static_cast<std::size_t>(workers));
        for (int w = 0; w < workers; ++w) scratch_.emplace_back(robot);
        threads_.reserve(static_cast<std::size_t>(workers));
        try {
            for (int w = 0; w < workers; ++w) threads_.emplace_back([this, w] { loop(w); });
        } catch (const std::system_error&) {
            // The threads already running take every start.
            if (threads_.empty()) throw;
        }
    }
    ~SearchPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        work_ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    SearchPool(const SearchPool&) = delete;
    SearchPool& operator=(const SearchPool&) = delete;

    bool fits(const RobotWrapper& robot, int workers) const {
        return robot_ == &robot && pairs_ == robot.collision_model.collisionPairs.size() &&
               static_cast<int>(scratch_.size()) == workers;
    }
    int threads() const { return static_cast<int>(threads_.size()); }
    EvaluationData& scratch(int worker) { return scratch_[static_cast<std::size_t>(worker)]; }

    // `job` must not throw; it runs once for each start 0 .. starts - 1.
    void run(int starts, Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            starts_ = starts;
            next_.store(0);
            busy_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        work_ready_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void loop(int worker) {
        long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [&] { return shutdown_ || generation_ != seen; });
                if (shutdown_) return;
                seen = generation_;
            }
            for (int i = next_.fetch_add(1); i < starts_; i = next_.fetch_add(1)) job_(worker, i);
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) idle_.notify_all();
        }
    }

    const RobotWrapper* robot_;
    std::size_t pairs_;
    std::vector<EvaluationData> scratch_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, idle_;
    Job job_;
    int starts_ = 0;
    std::atomic<int> next_{0};
    int busy_ = 0;
    long generation_ = 0;
    bool shutdown_ = false;
};

}  // namespace global_ik_detail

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

GlobalHybridIKSolver::~GlobalHybridIKSolver() = default;

int GlobalHybridIKSolver::worker_threads_started() const {
    return threads_started_before_ + (pool_ ? pool_->threads() : 0);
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
            if (!pool_ || !pool_->fits(*robot, workers)) {
                if (pool_) threads_started_before_ += pool_->threads();
                pool_.reset();
                pool_ = std::make_unique<global_ik_detail::SearchPool>(*robot, workers);
            }
            global_ik_detail::SearchPool& pool = *pool_;

            // Outcomes by start index, judged in that order as in the sequential search, so the
            // chosen result never depends on timing. A start that meets the threshold stops every
            // later one at once: the in-order judging stops at that start or before it.
            struct Outcome {
                bool ready = false;
                std::optional<OptimizationResult> result;
                std::exception_ptr failure;
            };
            std::mutex outcome_mutex;
            std::condition_variable outcome_ready;
            std::vector<Outcome> outcomes(static_cast<std::size_t>(n));
            std::vector<std::atomic<bool>> cancelled(static_cast<std::size_t>(n));
            for (auto& flag : cancelled) flag.store(false);
            std::atomic<int> stop_after{n};
            auto cancel_after = [&](int idx) {
                int current = stop_after.load();
                while (idx < current && !stop_after.compare_exchange_weak(current, idx)) {
                }
                for (int later = idx + 1; later < n; ++later) cancelled[static_cast<std::size_t>(later)].store(true);
            };
            const RobotWrapper& model_owner = *robot;
            const double threshold = pose_error_threshold;
            struct StopAndWait {
                std::function<void()> cancel_all;
                global_ik_detail::SearchPool& pool;
                ~StopAndWait() {
                    cancel_all();
                    pool.wait();
                }
            };
            pool.run(n, [&](int worker, int idx) {
                Outcome outcome;
                std::atomic<bool>& cancel = cancelled[static_cast<std::size_t>(idx)];
                try {
                    if (!cancel.load(std::memory_order_relaxed)) {
                        outcome.result = optimize_state(model_owner, pool.scratch(worker),
                                                        optimization_args[static_cast<std::size_t>(idx)], &cancel);
                        if (outcome.result->success && outcome.result->fun < threshold) cancel_after(idx);
                    }
                } catch (const OptimizationCancelled&) {
                } catch (...) {
                    outcome.failure = std::current_exception();
                }
                outcome.ready = true;
                {
                    std::lock_guard<std::mutex> lock(outcome_mutex);
                    outcomes[static_cast<std::size_t>(idx)] = std::move(outcome);
                }
                outcome_ready.notify_all();
            });
            // Every way out stops the running starts and waits for the workers.
            StopAndWait stop_and_wait{[&] { cancel_after(-1); }, pool};
            for (int idx = 0; idx < n && idx <= stop_after.load(); ++idx) {
                Outcome outcome;
                {
                    std::unique_lock<std::mutex> lock(outcome_mutex);
                    outcome_ready.wait(lock, [&] { return outcomes[static_cast<std::size_t>(idx)].ready; });
                    outcome = std::move(outcomes[static_cast<std::size_t>(idx)]);
                }
                if (!outcome.result && !outcome.failure) continue;  // stopped by a later start's success
                bool done = false;
                try {
                    if (outcome.failure) std::rethrow_exception(outcome.failure);
                    done = search.judge(idx, *outcome.result);
                } catch (const std::exception& e) {
                    search.report_failure(idx, e);
                }
                if (done) break;
            }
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

    if (!search.best_result) throw NoIKSolutionError("IK solver failed to converge from any initial guess");
    if (!(search.best_error < pose_error_threshold)) {
        // A start was accepted but none reached the threshold: the best is a miss, not an answer.
        std::vector<std::string> frames;
        for (const auto& [frame, id] : target_frames_to_ids_dict) frames.push_back(frame);
        throw pose_miss_error(robot->model, *search.best_result, frames, frame_ids, target_se3_poses,
                              search.best_error, pose_error_threshold);
    }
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

#include "tarvelkin/global_ik/global_hybrid_ik.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tarvelkin/configs/ik/solver_kind.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_ik.hpp"
#include "tarvelkin/global_ik/pose_refinement.hpp"
#include "tarvelkin/global_ik/start_count.hpp"
#include "tarvelkin/global_ik/target_normalisation.hpp"
#include "tarvelkin/ik/pose_goals.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {
namespace global_ik_detail {

// Helper threads and the evaluation data of every participant, made once and reused by every
// parallel search. The calling thread is participant 0 and works on the starts itself; the
// helpers (participants 1 ..) join a batch only while it is open. A job owns what it works on, so
// closing a batch waits for no helper: one the system has not scheduled yet skips the batch, one
// still inside it finishes on its own data.
class SearchPool {
public:
    using Job = std::function<void(int participant)>;

    SearchPool(const RobotWrapper& robot, int participants)
        : robot_(&robot),
          pairs_(robot.collision_model.collisionPairs.size()),
          joints_(robot.model.njoints),
          geometries_(robot.collision_model.ngeoms()) {
        scratch_.reserve(static_cast<std::size_t>(participants));
        for (int w = 0; w < participants; ++w) scratch_.emplace_back(robot);
        threads_.reserve(static_cast<std::size_t>(participants - 1));
        try {
            for (int w = 1; w < participants; ++w) threads_.emplace_back([this, w] { loop(w); });
        } catch (const std::system_error&) {
            // The threads already running, and the caller, take every start.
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

    bool fits(const RobotWrapper& robot, int participants) const {
        return robot_ == &robot && pairs_ == robot.collision_model.collisionPairs.size() &&
               joints_ == robot.model.njoints && geometries_ == robot.collision_model.ngeoms() &&
               static_cast<int>(scratch_.size()) == participants;
    }
    int threads() const { return static_cast<int>(threads_.size()); }
    EvaluationData& scratch(int participant) { return scratch_[static_cast<std::size_t>(participant)]; }

    // Opens a batch: every helper that wakes while it is open runs `job` once (`job` must not throw).
    void open(Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
            open_ = true;
            ++generation_;
        }
        work_ready_.notify_all();
    }
    void close() {
        Job finished;
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        finished.swap(job_);  // the helpers still inside hold their own copies
    }

private:
    void loop(int participant) {
        long seen = 0;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_ready_.wait(lock, [&] { return shutdown_ || generation_ != seen; });
                if (shutdown_) return;
                seen = generation_;
                if (!open_) continue;
                job = job_;
            }
            job(participant);
        }
    }

    const RobotWrapper* robot_;
    std::size_t pairs_;
    int joints_;
    std::size_t geometries_;
    std::vector<EvaluationData> scratch_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    Job job_;
    bool open_ = false;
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
    double closest = std::numeric_limits<double>::infinity();  // lowest objective of any judged start this round
    // The state of lowest objective that any start ended at, accepted or not (a start stopped by
    // its iteration limit may end closer than every converged one): what a miss reports.
    std::optional<Eigen::VectorXd> closest_state;
    double closest_error = std::numeric_limits<double>::infinity();

    // True when the search stops after this start.
    bool judge(int idx, const OptimizationResult& result) {
        closest = std::min(closest, result.fun);
        if (result.fun < closest_error && result.x.allFinite()) {
            closest_error = result.fun;
            closest_state = result.x;
        }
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

// At most this many rounds of num_samples starts per solve; a further round only when some start
// of the last one ended this close to the targets (summed squared error, collision-free): the
// targets' misses that fresh starts then find end that close (against a joint limit or a contact),
// while a target out of reach ends farther and is reported after one round.
constexpr int kSearchRounds = 2;
constexpr double kNextRoundReach = 0.1;

void run_sequential(RobotWrapper& robot, const std::vector<OptimizationArgs>& args, int first, int num_samples,
                    SearchState& search) {
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
        const int idx = first + i;
        if (idx % 10 == 0)
            logging::log().info("Random restart iteration " + std::to_string(idx) + "/" + std::to_string(num_samples) +
                                ", best error so far: " + py::repr(search.best_error));
        bool done = false;
        try {
            done = search.judge(idx, optimize_state(robot, args[static_cast<std::size_t>(i)]));
        } catch (const std::exception& e) {
            search.report_failure(idx, e);
        }
        if (done) return;
    }
}

// One parallel round: everything its participants touch, owned by the round (a helper may still
// be leaving it after the caller has returned). The robot is a copy taken for the round, so a
// change to the caller's robot after the solve cannot meet a helper still reading it.
struct ParallelRound {
    struct Outcome {
        bool ready = false;
        std::optional<OptimizationResult> result;
        std::exception_ptr failure;
    };

    ParallelRound(const RobotWrapper& robot_, std::vector<OptimizationArgs> args_, double threshold_)
        : robot(robot_),
          args(std::move(args_)),
          threshold(threshold_),
          outcomes(args.size()),
          cancelled(args.size()),
          stop_after(static_cast<int>(args.size())) {
        for (auto& flag : cancelled) flag.store(false);
    }

    int size() const { return static_cast<int>(args.size()); }

    // Starts after `idx` need not finish (-1: none does).
    void cancel_after(int idx) {
        int current = stop_after.load();
        while (idx < current && !stop_after.compare_exchange_weak(current, idx)) {
        }
        for (int later = idx + 1; later < size(); ++later) cancelled[static_cast<std::size_t>(later)].store(true);
    }

    // Runs start i on `scratch` unless it need not finish; the first copy of a start to finish
    // gives its outcome and stops the other.
    void run_one(EvaluationData& scratch, int i) {
        const std::size_t k = static_cast<std::size_t>(i);
        Outcome outcome;
        try {
            if (!cancelled[k].load(std::memory_order_relaxed)) {
                outcome.result = optimize_state(robot, scratch, args[k], &cancelled[k]);
                if (outcome.result->success && outcome.result->fun < threshold) cancel_after(i);
            }
        } catch (const OptimizationCancelled&) {
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        bool published = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!outcomes[k].ready) {
                outcomes[k] = std::move(outcome);
                outcomes[k].ready = true;
                published = true;
            }
        }
        if (published) cancelled[k].store(true);
    }

    // The outcome of start i once it is in.
    std::optional<Outcome> take(int i) {
        std::lock_guard<std::mutex> lock(mutex);
        Outcome& slot = outcomes[static_cast<std::size_t>(i)];
        if (!slot.ready) return std::nullopt;
        return std::move(slot);
    }

    const RobotWrapper robot;
    const std::vector<OptimizationArgs> args;
    const double threshold;
    std::mutex mutex;
    std::vector<Outcome> outcomes;
    // Raised when a start need not finish: an earlier one met the threshold, or its result is in.
    std::vector<std::atomic<bool>> cancelled;
    std::atomic<int> next{0};
    std::atomic<int> stop_after;
};

// What one start of a round holds until the round ends: its sampled row, its argument record with
// its own copies of the start, the targets and the bounds, and in the parallel mode its outcome
// slot and cancel flag.
std::size_t bytes_per_start(const RobotWrapper& robot, std::size_t targets, bool parallel) {
    const std::size_t nq = static_cast<std::size_t>(robot.nq());
    std::size_t bytes = nq * sizeof(double) + sizeof(OptimizationArgs) + 3 * nq * sizeof(double) +
                        targets * (sizeof(kinematics::SE3) + sizeof(int));
    if (parallel) bytes += sizeof(ParallelRound::Outcome) + sizeof(std::atomic<bool>);
    return bytes;
}

// The calling thread takes starts like the helpers and judges the results in start order as in
// the sequential search, so the chosen result never depends on timing. When the start to be
// judged next is still running on a helper and no start is left to take, the caller runs that
// start too (the same start gives the same result) rather than wait for a helper the system may
// not schedule soon; whichever copy finishes first stops the other. A start that meets the
// threshold stops every later one at once: the in-order judging stops at that start or before it.
void run_parallel(global_ik_detail::SearchPool& pool, const RobotWrapper& robot, std::vector<OptimizationArgs> args,
                  int first, double threshold, SearchState& search) {
    auto round = std::make_shared<ParallelRound>(robot, std::move(args), threshold);
    const int n = round->size();
    if (n == 0) return;
    pool.open([round, &pool](int participant) {
        for (int i = round->next.fetch_add(1); i < round->size(); i = round->next.fetch_add(1))
            round->run_one(pool.scratch(participant), i);
    });
    // Every way out stops the running starts and closes the batch.
    struct StopAndClose {
        ParallelRound& round;
        global_ik_detail::SearchPool& pool;
        ~StopAndClose() {
            round.cancel_after(-1);
            pool.close();
        }
    } stop_and_close{*round, pool};
    for (int idx = 0; idx < n && idx <= round->stop_after.load(); ++idx) {
        std::optional<ParallelRound::Outcome> outcome;
        while (!(outcome = round->take(idx))) {
            const int untaken = round->next.fetch_add(1);
            round->run_one(pool.scratch(0), untaken < n ? untaken : idx);
        }
        if (!outcome->result && !outcome->failure) continue;  // stopped by an earlier start's success
        bool done = false;
        try {
            if (outcome->failure) std::rethrow_exception(outcome->failure);
            done = search.judge(first + idx, *outcome->result);
        } catch (const std::exception& e) {
            search.report_failure(first + idx, e);
        }
        if (done) return;
    }
}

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
    // The checks of _validate_target_poses in its order, each pose checked once: frames
    // registered, every pose rigid, the frames the registered ones.
    _check_registered_frames();
    return solve_registered(PoseGoals::checked(target_pose_dict).ordered_to(goal_frames()));
}

IKResult GlobalHybridIKSolver::solve_pose_goals(const PoseGoals& goals) {
    _check_registered_frames();
    std::optional<PoseGoals> reordered;
    return solve_registered(in_registration_order(goals, reordered));
}

IKResult GlobalHybridIKSolver::solve_registered(const PoseGoals& goals) {
    const std::vector<kinematics::SE3>& target_se3_poses = goals.poses();
    const std::vector<int>& frame_ids = goals.frame_ids();
    global_ik_detail::check_start_count(num_samples,
                                        bytes_per_start(*robot, target_se3_poses.size(), enable_parallel_optimization));

    const JointLimitMap limits = get_joint_position_limits(*robot);
    Eigen::MatrixX2d bounds(static_cast<Eigen::Index>(limits.size()), 2);
    Eigen::Index row = 0;
    for (const auto& [joint, range] : limits) {
        bounds(row, 0) = range.first;
        bounds(row, 1) = range.second;
        ++row;
    }

    // The pool, made at the first parallel solve: num_workers participants, the caller included.
    auto parallel_pool = [&](int starts) -> global_ik_detail::SearchPool& {
        int participants = num_workers > 0 ? num_workers : static_cast<int>(std::thread::hardware_concurrency());
        participants = std::clamp(participants, 1, starts);
        if (!pool_ || !pool_->fits(*robot, participants)) {
            if (pool_) threads_started_before_ += pool_->threads();
            pool_.reset();
            pool_ = std::make_unique<global_ik_detail::SearchPool>(*robot, participants);
        }
        return *pool_;
    };
    SearchState search{.pose_error_threshold = pose_error_threshold};
    // A round draws num_samples starts. About one two-arm target in fifty has every start of a
    // round end against a joint limit or a contact short of its goal; fresh starts then find it
    // far more often than moving those ends about, so a round that meets no threshold but came
    // close is followed by another, once.
    for (int round = 0; round < kSearchRounds; ++round) {
        const int first = round * std::max(num_samples, 0);
        if (round > 0)
            logging::log().info("No start met the threshold: drawing " + std::to_string(num_samples) +
                                " more initial states");
        const Eigen::MatrixXd collision_free_states =
            sample_states(*robot, {.collision_free = avoid_self_collisions, .num_of_samples = num_samples});
        const int n = static_cast<int>(collision_free_states.rows());
        std::vector<OptimizationArgs> optimization_args;
        optimization_args.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            optimization_args.push_back(OptimizationArgs{collision_free_states.row(i).transpose(), target_se3_poses,
                                                         frame_ids, bounds, max_iterations, collision_penalty,
                                                         avoid_self_collisions});
        if (enable_parallel_optimization) {
            logging::log().info("Starting parallel optimization with " + std::to_string(n) + " initial states");
            if (n > 0)
                run_parallel(parallel_pool(n), *robot, std::move(optimization_args), first, pose_error_threshold, search);
        } else {
            logging::log().info("Starting sequential optimization with " + std::to_string(n) + " initial states");
            run_sequential(*robot, optimization_args, first, num_samples, search);
        }
        if (search.best_error < pose_error_threshold || !(search.closest < kNextRoundReach)) break;
        search.closest = std::numeric_limits<double>::infinity();
    }

    if (!search.best_result) throw NoIKSolutionError("IK solver failed to converge from any initial guess");
    if (!(search.best_error < pose_error_threshold)) {
        // A start was accepted but none reached the threshold: a miss, not an answer, reported
        // with the closest state the search saw.
        throw pose_miss_error(robot->model, *search.closest_state, goals.frame_names(), frame_ids, target_se3_poses,
                              search.closest_error, pose_error_threshold);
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

// ---- the kind ----------------------------------------------------------------------------------

namespace {

std::shared_ptr<BaseIKSolver> construct_global_hybrid(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                                                      const Eigen::VectorXd& initial_qpos) {
    return std::make_shared<GlobalHybridIKSolver>(std::move(robot), std::move(config), initial_qpos);
}

constexpr const char* kIKNames[] = {"global_hybrid", "hybrid"};

}  // namespace

constinit const SolverKindRow solver_kind_rows::global_hybrid{
    .registry_name = "global_hybrid",
    .class_name = "GlobalHybridIKSolver",
    .local = false,
    .ik_names = kIKNames,
    .planner_short_type = "hybrid",
    .class_word = "Hybrid",
    .refusal = "Global Hybrid IK solver not available",
    .takes_iteration_settings = false,
    .registry_place = 1,
    .ik_type_place = 3,
    .presence = SolverPresence::always,
    .default_record = &default_record_of<GlobalHybridIKConfig>,
    .record_text = &record_text_of<GlobalHybridIKConfig>,
    .load_component = &global_ik::detail::load_package,
    .construct = &construct_global_hybrid,
};

}  // namespace tarvelkin

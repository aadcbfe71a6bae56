#include "tarvelkin/plan/ompl_planner.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/core/random.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/plan/path_certification.hpp"
#include "tarvelkin/plan/plan.hpp"
#include "tarvelkin/tarvelkin.hpp"

#if TARVELKIN_WITH_OMPL
#include <ompl/base/ProblemDefinition.h>
#include <ompl/base/ScopedState.h>
#include <ompl/base/DiscreteMotionValidator.h>
#include <ompl/base/MotionValidator.h>
#include <ompl/base/SpaceInformation.h>
#include <ompl/base/objectives/PathLengthOptimizationObjective.h>
#include <ompl/base/spaces/RealVectorStateSpace.h>
#include <ompl/geometric/PathGeometric.h>
#include <ompl/geometric/PathSimplifier.h>
#include <ompl/geometric/planners/informedtrees/BITstar.h>
#include <ompl/geometric/planners/rrt/RRTConnect.h>
#include <ompl/util/RandomNumbers.h>

namespace ob = ompl::base;
namespace og = ompl::geometric;
#endif

namespace tarvelkin {
namespace {

constexpr unsigned kBitstarSamplesPerBatch = 20000;

// Initialisation of this unit, once per process, after the planning package's own start-up.
void load_module() {
    ensure_started();
    static std::once_flag once;
    std::call_once(once, [] {
        plan::detail::load_package();
#if !TARVELKIN_WITH_OMPL
        plan::detail::log_ompl_missing();
#endif
    });
}

// Checked before the base is built, so nothing of the planner exists when OMPL is missing.
RobotPtr require_ompl(RobotPtr robot) {
    load_module();
#if !TARVELKIN_WITH_OMPL
    try {
        throw RuntimeError("this build of tarvelkin was configured with -DTARVELKIN_WITH_OMPL=OFF");
    } catch (...) {
        std::throw_with_nested(MissingComponentError(
            "OMPL is not available. Please install OMPL to use the OMPLPlanner. On Debian 12 and Ubuntu 22.04 "
            "or older, install it with 'sudo apt-get install libompl-dev' and rebuild tarvelkin with "
            "-DTARVELKIN_WITH_OMPL=ON; on newer releases, build a released version from "
            "https://github.com/ompl/ompl/releases"));
    }
#endif
    return robot;
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The search algorithms by the names planner_name gives them (in any case): the parse table and
// the names the refusal lists.
enum class SamplingAlgorithm { rrt_connect, bit_star };
constexpr std::array<std::pair<const char*, SamplingAlgorithm>, 2> kSamplingAlgorithms{{
    {"rrtconnect", SamplingAlgorithm::rrt_connect},
    {"bitstar", SamplingAlgorithm::bit_star},
}};

std::optional<SamplingAlgorithm> sampling_algorithm(const std::string& planner_name) {
    const std::string name = lower_case(planner_name);
    for (const auto& [known, algorithm] : kSamplingAlgorithms)
        if (name == known) return algorithm;
    return std::nullopt;
}

bool is_rrt_connect(const std::string& planner_name) {
    return sampling_algorithm(planner_name) == SamplingAlgorithm::rrt_connect;
}

#if TARVELKIN_WITH_OMPL
// The algorithm planner_name selects; InvalidArgumentError for any other name.
SamplingAlgorithm supported_algorithm(const std::string& planner_name) {
    if (const std::optional<SamplingAlgorithm> algorithm = sampling_algorithm(planner_name)) return *algorithm;
    std::string supported;
    for (const auto& [known, algorithm] : kSamplingAlgorithms)
        supported += (supported.empty() ? "'" : ", '") + std::string(known) + "'";
    throw InvalidArgumentError("Unsupported planner: " + planner_name + ". Supported planners: " + supported);
}

// OMPL draws the seeds of all its generators from one process-wide seed that can be set only
// before its first generator exists; taking it from the library's generator makes plans
// repeatable after seed_random().
void seed_ompl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto seed = static_cast<std::uint_fast32_t>(1 + random_generator()() % 0xFFFFFFFEull);
        ompl::RNG::setSeed(seed);
    });
}

// The attempt's time limit as one deadline on `clock` (seconds); +inf never ends the search, a
// negative limit ends it at once.
template <typename Clock>
ob::PlannerTerminationCondition deadline_condition(double seconds, Clock clock) {
    const double deadline = clock() + std::max(seconds, 0.0);
    return ob::PlannerTerminationCondition([deadline, clock] { return clock() >= deadline; });
}

// Motions are checked at the states the resolution samples, as OMPL does by default, or, while
// certifying, valid only when every point of them is certified free at the padding. RRT-Connect
// searches and simplifies without certifying (most motions tested are never part of the answer,
// and nearly every segment that passes the sampled states passes its certificate too); its
// returned path is certified once and a failing segment searched again with certifying on, so
// no returned segment passes through a collision between the states the resolution would sample.
class CertifyingMotionValidator : public ob::MotionValidator {
public:
    CertifyingMotionValidator(const ob::SpaceInformationPtr& si, RobotWrapper& robot, double distance_padding)
        : ob::MotionValidator(si), discrete_(si), robot_(robot), certifier_(robot), padding_(distance_padding),
          n_(robot.nv()) {}

    void set_certifying(bool certifying) { certifying_ = certifying; }
    bool certifying() const { return certifying_; }

    // The certificate measures every point it steps to, so while certifying it replaces the
    // sampled states (a motion it certifies passes them all); the end state's test comes first
    // because it rejects many motions at the cost of one check.
    bool checkMotion(const ob::State* s1, const ob::State* s2) const override {
        if (!certifying_) return count(discrete_.checkMotion(s1, s2));
        return count(si_->isValid(s2) && certified(s1, s2, nullptr));
    }

    bool checkMotion(const ob::State* s1, const ob::State* s2, std::pair<ob::State*, double>& last_valid) const override {
        if (!certifying_) return count(discrete_.checkMotion(s1, s2, last_valid));
        double fraction = 0.0;
        if (certified(s1, s2, &fraction)) return count(true);
        if (last_valid.first) si_->getStateSpace()->interpolate(s1, s2, fraction, last_valid.first);
        last_valid.second = fraction;
        return count(false);
    }

private:
    // A motion that grazes a collision so closely that the certificate needs more than kMaxChecks
    // distance evaluations is refused: the search or the simplifier then takes another way.
    static constexpr int kMaxChecks = 100;

    bool certified(const ob::State* s1, const ob::State* s2, double* fraction) const {
        return certifier_.segment_is_free(robot_, vector(s1), vector(s2), padding_, kMaxChecks, fraction);
    }

    bool count(bool valid) const {
        valid ? ++valid_ : ++invalid_;
        return valid;
    }

    Eigen::VectorXd vector(const ob::State* state) const {
        return Eigen::Map<const Eigen::VectorXd>(state->as<ob::RealVectorStateSpace::StateType>()->values, n_);
    }

    ob::DiscreteMotionValidator discrete_;
    RobotWrapper& robot_;
    plan::SegmentCertifier certifier_;
    double padding_;
    int n_;
    bool certifying_ = false;
};

// Every segment of the path certified free at the padding (the states themselves included).
bool path_is_free(RobotWrapper& robot, const og::PathGeometric& path, double distance_padding) {
    const plan::SegmentCertifier certifier(robot);
    const int n = robot.nv();
    auto state = [&](std::size_t j) {
        return Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(path.getState(j)->as<ob::RealVectorStateSpace::StateType>()->values, n));
    };
    if (path.getStateCount() == 1) return certifier.segment_is_free(robot, state(0), state(0), distance_padding);
    for (std::size_t j = 0; j + 1 < path.getStateCount(); ++j)
        if (!certifier.segment_is_free(robot, state(j), state(j + 1), distance_padding)) return false;
    return true;
}
#endif

}  // namespace

bool OMPL_AVAILABLE() {
    load_module();
    return TARVELKIN_WITH_OMPL != 0;
}

struct OMPLPlanner::Solver {
#if TARVELKIN_WITH_OMPL
    std::shared_ptr<ob::RealVectorStateSpace> robot_state_space;
    ob::SpaceInformationPtr si;
    std::optional<ob::ScopedState<ob::RealVectorStateSpace>> start_state;
    std::optional<ob::ScopedState<ob::RealVectorStateSpace>> goal_state;
    ob::ProblemDefinitionPtr pdef;
    ob::PlannerPtr planner;
    std::shared_ptr<CertifyingMotionValidator> motion_validator;  // set when self-collisions are avoided
#endif
};

OMPLPlanner::OMPLPlanner(RobotPtr robot_, std::shared_ptr<OMPLPlannerConfig> config_,
                         std::shared_ptr<BaseIKSolver> global_ik_solver_,
                         std::optional<std::vector<std::string>> frame_names_)
    : BasePlanner(require_ompl(std::move(robot_)), config_),
      planner_name(config_->planner_name),
      distance_padding(config_->distance_padding),
      planning_range(config_->planning_range),
      planning_time(config_->planning_time),
      avoid_self_collisions(config_->avoid_self_collisions),
      simplify_solution(config_->simplify_solution),
      interpolate_path(config_->interpolate_path),
      max_attempts(config_->max_attempts),
      longest_valid_segment_fraction(config_->longest_valid_segment_fraction),
      global_ik_solver(std::move(global_ik_solver_)),
      frame_names(frame_names_ && !frame_names_->empty() ? std::move(*frame_names_) : std::vector<std::string>{}),
      solver_(std::make_unique<Solver>()) {}

OMPLPlanner::~OMPLPlanner() = default;

bool OMPLPlanner::_certify_rrt_paths() const { return true; }

double OMPLPlanner::_planning_clock() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool OMPLPlanner::_is_state_valid(const Eigen::Ref<const Eigen::VectorXd>& state) {
    if (!avoid_self_collisions) return true;
    validity_qpos_ = state;
    return !check_collisions_at_state(*robot, validity_qpos_, distance_padding, /*stop_at_first_collision=*/true)
                .is_collision_present;
}

#if TARVELKIN_WITH_OMPL

void OMPLPlanner::_setup_solver() {
    // Every refusal comes before the first solver object is replaced: a refused request leaves the
    // solver of the last one (its states, space and planner) as it was.
    (void)supported_algorithm(planner_name);
    const int n = get_robot_dof(*robot);
    const JointLimitMap limits = get_joint_position_limits(*robot);
    if (static_cast<int>(limits.size()) != n)
        throw RuntimeError("The sampling-based planner needs one coordinate per joint: the model has " +
                           std::to_string(limits.size()) + " joints and " + std::to_string(n) + " degrees of freedom");
    // OMPL takes infinite bounds without complaint and then samples garbage; refuse them here.
    for (const auto& [name, bounds] : limits) {
        if (!std::isfinite(bounds.first) || !std::isfinite(bounds.second) || bounds.first > bounds.second)
            throw InvalidArgumentError("Joint " + name + " has position limits [" + py::repr(bounds.first) + ", " +
                                       py::repr(bounds.second) +
                                       "]; the sampling-based planner needs finite limits with lower <= upper");
    }
    _refuse_unusable_settings();
    seed_ompl_once();

    Solver& s = *solver_;
    s.robot_state_space = std::make_shared<ob::RealVectorStateSpace>(static_cast<unsigned>(n));
    ob::RealVectorBounds bounds(static_cast<unsigned>(n));
    int i = 0;
    for (const auto& entry : limits) {
        bounds.setLow(static_cast<unsigned>(i), entry.second.first);
        bounds.setHigh(static_cast<unsigned>(i), entry.second.second);
        ++i;
    }
    s.robot_state_space->setBounds(bounds);

    s.si = std::make_shared<ob::SpaceInformation>(s.robot_state_space);
    s.si->setStateValidityChecker([this, n](const ob::State* state) {
        const double* values = state->as<ob::RealVectorStateSpace::StateType>()->values;
        return _is_state_valid(Eigen::Map<const Eigen::VectorXd>(values, n));
    });
    s.si->setStateValidityCheckingResolution(longest_valid_segment_fraction);
    s.motion_validator =
        avoid_self_collisions ? std::make_shared<CertifyingMotionValidator>(s.si, *robot, distance_padding) : nullptr;
    if (s.motion_validator) s.si->setMotionValidator(s.motion_validator);
    s.start_state.emplace(s.robot_state_space);
    s.goal_state.emplace(s.robot_state_space);
    s.pdef = std::make_shared<ob::ProblemDefinition>(s.si);
    _setup_planner();
}

void OMPLPlanner::_setup_planner() {
    Solver& s = *solver_;
    const SamplingAlgorithm algorithm = supported_algorithm(planner_name);
    if (algorithm == SamplingAlgorithm::rrt_connect) {
        auto rrt_connect = std::make_shared<og::RRTConnect>(s.si);
        s.planner = rrt_connect;
        rrt_connect->setRange(planning_range);
        logging::log().info("Using RRTConnect planner");
    } else if (algorithm == SamplingAlgorithm::bit_star) {
        auto bit_star = std::make_shared<og::BITstar>(s.si);
        s.planner = bit_star;
        bit_star->setSamplesPerBatch(kBitstarSamplesPerBatch);
        // OMPL 1.5's pruning of a 20000-sample batch runs for many seconds without looking at the
        // time limit (over 20 s for a 1 s limit on a 4-joint arm). Samples that could only lengthen
        // the path are then kept but never expanded, and the search keeps to its limit.
        bit_star->setPruning(false);
        s.pdef->setOptimizationObjective(std::make_shared<ob::PathLengthOptimizationObjective>(s.si));
        logging::log().info("Using BIT* planner with " + std::to_string(kBitstarSamplesPerBatch) + " samples per batch");
    }
}

void OMPLPlanner::update_planner_algorithm() {
    if (!solver_->si) {
        logging::log().warn("Cannot update planner: solver not initialized yet");
        return;
    }
    _setup_planner();
}

bool OMPLPlanner::endpoints_plannable(const Eigen::VectorXd& start_qpos, const Eigen::VectorXd& goal_qpos) {
    return configurations_plannable(*robot, {{"Start", &start_qpos}, {"Goal", &goal_qpos}}, avoid_self_collisions,
                                    distance_padding);
}

bool OMPLPlanner::certify_rrt_path(ompl::geometric::PathGeometric& path,
                                   const ompl::base::PlannerTerminationCondition& deadline) {
    Solver& s = *solver_;
    const int n = dof;
    std::vector<Eigen::VectorXd> states;
    for (std::size_t j = 0; j < path.getStateCount(); ++j)
        states.emplace_back(Eigen::Map<const Eigen::VectorXd>(path.getState(j)->as<ob::RealVectorStateSpace::StateType>()->values, n));
    // A failing segment is searched again between its two states with every motion certified,
    // within what is left of the attempt's time.
    const plan::SegmentPlanner replan = [&](const Eigen::VectorXd& from, const Eigen::VectorXd& to) {
        std::vector<Eigen::VectorXd> piece;
        s.motion_validator->set_certifying(true);
        ob::ScopedState<ob::RealVectorStateSpace> a(s.robot_state_space), b(s.robot_state_space);
        for (int i = 0; i < n; ++i) {
            a[static_cast<unsigned>(i)] = from(i);
            b[static_cast<unsigned>(i)] = to(i);
        }
        auto pdef = std::make_shared<ob::ProblemDefinition>(s.si);
        pdef->setStartAndGoalStates(a, b);
        auto search = std::make_shared<og::RRTConnect>(s.si);
        search->setRange(planning_range);
        search->setProblemDefinition(pdef);
        search->setup();
        if (search->solve(deadline) == ob::PlannerStatus::EXACT_SOLUTION) {
            auto& found = static_cast<og::PathGeometric&>(*pdef->getSolutionPath());
            if (simplify_solution) og::PathSimplifier(s.si).simplifyMax(found);
            for (std::size_t j = 0; j < found.getStateCount(); ++j)
                piece.emplace_back(Eigen::Map<const Eigen::VectorXd>(found.getState(j)->as<ob::RealVectorStateSpace::StateType>()->values, n));
        }
        s.motion_validator->set_certifying(false);
        return piece;
    };
    const plan::SegmentCertifier certifier(*robot);
    const std::optional<std::vector<Eigen::VectorXd>> certified =
        plan::certify_and_repair(*robot, certifier, states, distance_padding, replan, &last_repaired_segments_);
    if (!certified) return false;
    if (last_repaired_segments_ == 0) return true;
    path.clear();
    ob::ScopedState<ob::RealVectorStateSpace> state(s.robot_state_space);
    for (const Eigen::VectorXd& q : *certified) {
        for (int i = 0; i < n; ++i) state[static_cast<unsigned>(i)] = q(i);
        path.append(state.get());
    }
    return true;
}

PlannerResult OMPLPlanner::plan_to_configuration(const JointMap& start_configuration_dict,
                                                 const JointMap& goal_configuration_dict) {
    last_repaired_segments_ = 0;
    _refuse_unusable_settings();
    // OMPL aborts the process on a NaN state.
    for (const auto& [what, map] : {std::pair<const char*, const JointMap*>{"Start", &start_configuration_dict},
                                    {"Goal", &goal_configuration_dict}})
        for (const auto& [name, value] : *map)
            if (!std::isfinite(value))
                throw InvalidArgumentError(std::string(what) + " configuration value of joint " + name +
                                           " is not finite: " + py::repr(value));
    _validate_plan_to_configuration_inputs(start_configuration_dict, goal_configuration_dict);
    const Eigen::VectorXd start_qpos = get_qpos_from_joint_dict(*robot, start_configuration_dict);
    const Eigen::VectorXd goal_qpos = get_qpos_from_joint_dict(*robot, goal_configuration_dict);
    // A search from or to a state no path can contain would only run out its time: fail at once,
    // leaving the solver objects of the last request as they were.
    if (!endpoints_plannable(start_qpos, goal_qpos)) return {};

    _setup_solver();
    Solver& s = *solver_;
    // An end within kJointLimitSlack past a limit is searched from the limit itself (OMPL refuses a
    // state outside its bounds); the path returned still begins and ends at the given ends.
    const Eigen::VectorXd start_on_bounds =
        start_qpos.cwiseMax(robot->model.lowerPositionLimit).cwiseMin(robot->model.upperPositionLimit);
    const Eigen::VectorXd goal_on_bounds =
        goal_qpos.cwiseMax(robot->model.lowerPositionLimit).cwiseMin(robot->model.upperPositionLimit);
    for (int i = 0; i < dof; ++i) (*s.start_state)[static_cast<unsigned>(i)] = start_on_bounds(i);
    for (int i = 0; i < dof; ++i) (*s.goal_state)[static_cast<unsigned>(i)] = goal_on_bounds(i);
    s.pdef->setStartAndGoalStates(s.start_state->get(), s.goal_state->get());

    auto& log = logging::log();
    PlannerResult waypoints;
    bool solved = false;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        log.info("Planning attempt " + std::to_string(attempt) + "/" + std::to_string(max_attempts));
        s.planner->clear();
        s.planner->setProblemDefinition(s.pdef);
        s.planner->setup();
        // A failed attempt may have left an approximate path behind; it must not pass for this one's.
        s.pdef->clearSolutionPaths();

        log.info("Planning started");
        const ob::PlannerTerminationCondition deadline = deadline_condition(planning_time, [this] { return _planning_clock(); });
        // RRT-Connect searches and simplifies with the sampled-state checks and certifies only the
        // path it returns, repairing the few segments that fail; BIT* certifies every motion.
        const bool certify_returned_path = s.motion_validator && is_rrt_connect(planner_name);
        if (s.motion_validator) s.motion_validator->set_certifying(!certify_returned_path);
        const ob::PlannerStatus status = s.planner->solve(deadline);
        log.info("Planning finished");

        // An approximate solution ends short of the goal: it is a failed attempt, not a path.
        if (status == ob::PlannerStatus::EXACT_SOLUTION) {
            log.info("Solution found on attempt " + std::to_string(attempt));
            auto& path = static_cast<og::PathGeometric&>(*s.pdef->getSolutionPath());
            bool free = true;
            if (s.motion_validator && !certify_returned_path) {
                // Only a path free everywhere between its states is simplified and returned.
                free = path_is_free(*robot, path, distance_padding);
                if (free && simplify_solution) og::PathSimplifier(s.si).simplifyMax(path);
            } else {
                if (simplify_solution) og::PathSimplifier(s.si).simplifyMax(path);
                if (certify_returned_path && _certify_rrt_paths()) free = certify_rrt_path(path, deadline);
            }
            if (!free) {
                log.warn("Solution of attempt " + std::to_string(attempt) +
                         " touches a collision between its checked states; discarded");
                if (attempt < max_attempts) log.info("Retrying with fresh planner state...");
                continue;
            }
            // Interpolation places its states on the certified segments.
            if (interpolate_path) path.interpolate();

            const std::vector<std::string> joint_names = get_joint_names(*robot);
            waypoints.reserve(path.getStateCount());
            const std::size_t count = path.getStateCount();
            for (std::size_t j = 0; j < count; ++j) {
                const double* values = path.getState(j)->as<ob::RealVectorStateSpace::StateType>()->values;
                const Eigen::VectorXd* end = j == 0 ? &start_qpos : (j + 1 == count ? &goal_qpos : nullptr);
                JointMap waypoint;
                for (int i = 0; i < dof; ++i)
                    waypoint.insert_or_assign(joint_names[static_cast<std::size_t>(i)], end ? (*end)(i) : values[i]);
                waypoints.push_back(std::move(waypoint));
            }
            solved = true;
            break;
        }
        log.warn("No solution found on attempt " + std::to_string(attempt));
        if (attempt < max_attempts) log.info("Retrying with fresh planner state...");
    }
    if (!solved) log.warn("No solution found after " + std::to_string(max_attempts) + " attempts");
    return waypoints;
}

bool OMPLPlanner::solver_initialized() const { return solver_->si != nullptr; }

std::optional<Eigen::VectorXd> OMPLPlanner::start_state() const {
    if (!solver_->start_state) return std::nullopt;
    return Eigen::Map<const Eigen::VectorXd>((*solver_->start_state)->values, dof);
}

std::optional<Eigen::VectorXd> OMPLPlanner::goal_state() const {
    if (!solver_->goal_state) return std::nullopt;
    return Eigen::Map<const Eigen::VectorXd>((*solver_->goal_state)->values, dof);
}

std::string OMPLPlanner::planner_algorithm() const { return solver_->planner ? solver_->planner->getName() : std::string(); }

bool OMPLPlanner::has_optimization_objective() const {
    return solver_->pdef != nullptr && solver_->pdef->hasOptimizationObjective();
}

#else  // Without OMPL no planner is ever constructed; these only keep the class complete.

void OMPLPlanner::_setup_solver() { (void)require_ompl(robot); }
void OMPLPlanner::_setup_planner() { (void)require_ompl(robot); }
void OMPLPlanner::update_planner_algorithm() { (void)require_ompl(robot); }
PlannerResult OMPLPlanner::plan_to_configuration(const JointMap&, const JointMap&) {
    (void)require_ompl(robot);
    return {};
}
bool OMPLPlanner::solver_initialized() const { return false; }
std::optional<Eigen::VectorXd> OMPLPlanner::start_state() const { return std::nullopt; }
std::optional<Eigen::VectorXd> OMPLPlanner::goal_state() const { return std::nullopt; }
std::string OMPLPlanner::planner_algorithm() const { return {}; }
bool OMPLPlanner::has_optimization_objective() const { return false; }

#endif

void OMPLPlanner::_refuse_unusable_settings() const {
    // A NaN padding makes every distance test false, so every path is discarded after its search
    // has run; a NaN range or time limit is taken by OMPL without a word. Only an infinite time
    // limit has a meaning (no limit).
    auto require_finite = [](const char* field, double value, const char* meaning) {
        if (!std::isfinite(value))
            throw InvalidArgumentError(std::string(field) + " must be a finite " + meaning + ", got " + py::repr(value));
    };
    require_finite("distance_padding", distance_padding, "distance in metres");
    require_finite("planning_range", planning_range, "joint-space distance in radians");
    if (std::isnan(planning_time) || planning_time == -std::numeric_limits<double>::infinity())
        throw InvalidArgumentError("planning_time must be a number of seconds (inf for no limit), got " +
                                   py::repr(planning_time));
    if (!(longest_valid_segment_fraction > 0.0 && longest_valid_segment_fraction < 1.0))
        throw InvalidArgumentError("longest_valid_segment_fraction must lie strictly between 0 and 1, got " +
                                   py::repr(longest_valid_segment_fraction));
}

PlannerResult OMPLPlanner::plan_to_pose(const JointMap& start_configuration_dict, const FramePoseMap& goal_pose_dict) {
    const PoseGoals* const checked_goal = offered_goals(goal_pose_dict);
    if (!global_ik_solver)
        throw RuntimeError("Global IK solver is required for pose planning. Please provide a global_ik_solver when "
                           "creating the OMPL planner.");
    // Before the global IK solve, which may take long, is spent on a request no search can serve.
    _refuse_unusable_settings();
    const Eigen::VectorXd start_qpos = get_qpos_from_joint_dict(*robot, start_configuration_dict);
    const FramePoseMap start_pose_dict = compute_fk(*robot, start_qpos, frame_names, /*update_robot_state=*/false);
    _validate_plan_to_pose_inputs(start_pose_dict, goal_pose_dict);

    global_ik_solver->set_joint_pos(start_qpos);
    // Goals checked where they entered go to the solver as they are; a map is its request.
    const IKResult goal = checked_goal ? global_ik_solver->solve_pose_goals(*checked_goal) : [&] {
        PoseMatrixMap target_pose_dict;
        for (const auto& [frame, pose] : goal_pose_dict)
            target_pose_dict.insert_or_assign(frame, Eigen::MatrixXd(pose.toHomogeneousMatrix()));
        IKRequest request;
        request.target_pose_dict = std::move(target_pose_dict);
        return global_ik_solver->solve_ik(request);
    }();
    if (!goal.within_limits) throw InvalidArgumentError("IK solution is outside joint limits");
    if (goal.in_collision) logging::log().warn("IK solution is in collision, but proceeding with planning");
    return plan_to_configuration(start_configuration_dict, goal.joint_positions);
}

}  // namespace tarvelkin

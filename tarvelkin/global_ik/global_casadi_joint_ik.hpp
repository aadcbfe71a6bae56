// The joint-space nonlinear-programming global IK solver: all pose targets of a request as one
// constrained program over the whole configuration, with segment-distance self-collision rows,
// solved by Ipopt from the configuration given at construction.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/global_ik/joint_ik_program.hpp"
#include "tarvelkin/ik/base_ik_solver.hpp"
#include "tarvelkin/nlp/dense_nlp.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

// The arguments of plot_robot_kinematic_chain; each absent by default.
struct KinematicChainPlotArgs {
    std::optional<FramePoseMap> initial_fk_dict;
    std::optional<FramePoseMap> optimized_fk_dict;
    std::optional<std::vector<std::string>> torso_frames;
    std::optional<std::vector<std::string>> r_arm_frames;
    std::optional<std::vector<std::string>> l_arm_frames;
    std::optional<PoseMatrixMap> target_pose_dict;
    // Where the figure is written (SVG); "robot_kinematic_chain.svg" in the working directory
    // when absent.
    std::optional<std::filesystem::path> output_path;
};

class GlobalCasadiJointIKSolver : public BaseIKSolver {
public:
    // `config` must be a GlobalCasadiJointIKConfig (InvalidArgumentError otherwise).
    GlobalCasadiJointIKSolver(std::shared_ptr<RobotWrapper> robot, std::shared_ptr<IKConfig> config,
                              Eigen::VectorXd initial_joint_configuration);

    // Solves for the frames of request.target_pose_dict (4 x 4 finite poses); the other fields are
    // accepted and ignored. The returned joint map lists every joint in model order.
    // InvalidArgumentError for no targets, an unknown frame, a malformed pose, a weight or threshold
    // that is not finite or a negative pose threshold (nothing is logged then); RuntimeError
    // "Optimization failed: ..." (logged first) when the solver run or the result checks fail.
    IKResult solve_ik(const IKRequest& request) override;
    // The same solve for goals checked where they entered: the settings and frames are checked
    // as for solve_ik, the poses are not.
    IKResult solve_pose_goals(const PoseGoals& goals) override;

    // Whether two segments, given by their end frame names, share a frame.
    static bool _are_segments_adjacent(const std::string& j1_start, const std::string& j1_end,
                                       const std::string& j2_start, const std::string& j2_end);
    // The segment distance of the self-collision rows, for plain or differentiated points.
    template <typename S>
    static S casadi_segment_dist(const joint_ik::Vector3<S>& p1, const joint_ik::Vector3<S>& p2,
                                 const joint_ik::Vector3<S>& q1, const joint_ik::Vector3<S>& q2) {
        return joint_ik::segment_distance<S>(p1, p2, q1, q2);
    }

    // Draws the torso and arm chains of two frame-placement maps and the targets into an SVG file
    // and prints the end-effector position errors; a debugging view.
    void plot_robot_kinematic_chain(const KinematicChainPlotArgs& args = {}) const;

    // What solve_ik asks of Ipopt: silent, at most config.max_iterations iterations, tol,
    // constr_viol_tol and acceptable_tol of 1e-12, Ipopt's defaults for everything else (the
    // Hessian as exact_hessian says).
    nlp::IpoptOptions solver_options() const;

    // The program of one request (what solve_ik hands to Ipopt), for inspection.
    std::unique_ptr<joint_ik::JointIKProgram> build_program(const PoseMatrixMap& target_pose_dict) const;

    double collision_threshold = 0.0;
    const kinematics::Model* model = nullptr;  // the robot's, shared
    kinematics::Data* data = nullptr;          // the robot's, held only
    // The snapshot of the kinematic model that the program differentiates.
    kinematics::Model model_casadi;
    JointLimitMap joint_limits;
    const kinematics::GeometryModel* collision_model = nullptr;  // absent when the robot has no geometry
    std::optional<kinematics::GeometryData> collision_data;
    // The program's exact second derivatives (true) or Ipopt's limited-memory approximation
    // (false). The exact Hessian converges in far fewer iterations here: the
    // quasi-Newton runs mostly end at the iteration limit under the 1e-12 tolerances.
    bool exact_hessian = true;
    // How the last solver run ended (status, iterations, cost); absent before the first run.
    std::optional<nlp::IpoptResult> last_run;

private:
    const GlobalCasadiJointIKConfig& casadi_config() const;
    // InvalidArgumentError for no targets, a weight or threshold that means nothing, or an
    // initial configuration of the wrong size or not finite.
    void check_program_inputs(std::size_t targets) const;
    // The targets as goals with their model frame indices, in map (or goal) order, after
    // check_program_inputs; a map's poses are checked as this solver words its refusals.
    PoseGoals target_goals(const PoseMatrixMap& target_pose_dict) const;
    PoseGoals target_goals(const PoseGoals& goals) const;
    std::unique_ptr<joint_ik::JointIKProgram> program_for(const PoseGoals& goals) const;
    IKResult solve_goals(const PoseGoals& goals);
};

}  // namespace tarvelkin

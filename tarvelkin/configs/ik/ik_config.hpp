// Settings of every IK solver. A solver copies the fields it uses when it is constructed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarvelkin/core/ordered_map.hpp"

namespace tarvelkin {

// Configuration for damping weights in IK solvers.
struct IKDampingWeightsConfig {
    static constexpr std::string_view type_name = "IKDampingWeightsConfig";
    // The trailing underscore is needed because default is a C++ keyword.
    double default_ = 1e-12;  // key "default": weight of every joint without an override
    // Keyed by joint name, so L_arm_j2 gets 100.0 while L_arm_j4, which is not listed, falls back
    // to 1e-12. Assigning a new table replaces these five entries instead of adding to them.
    OrderedMap<std::string, double> override = {
        {"torso_j1", 30000.0}, {"torso_j2", 30000.0}, {"torso_j3", 30000.0},
        {"R_arm_j2", 100.0},   {"L_arm_j2", 100.0},
    };

    // Self is deduced, so one field list serves both const and mutable records; the strings are
    // the outward key names.
    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("default", s.default_);
        v("override", s.override);
    }
};

// Configuration for IK solvers.
struct IKConfig {
    static constexpr std::string_view type_name = "IKConfig";
    std::string solver_name;
    std::vector<std::string> target_frames = {"L_ee", "R_ee"};

    // There is no default constructor, so every derived record has to name its solver here.
    explicit IKConfig(std::string solver_name_) : solver_name(std::move(solver_name_)) {}
    // Records are held through shared base pointers in the configuration registry, hence the
    // polymorphic base. Copying through an IKConfig reference or value keeps only the two base
    // fields; copy the concrete type to keep the rest.
    virtual ~IKConfig() = default;
    IKConfig(const IKConfig&) = default;
    IKConfig& operator=(const IKConfig&) = default;

    // Static and not virtual: called as IKConfig::fields it visits just these two entries,
    // whatever the real type of the object. Each derived record therefore hides it with its own
    // version, which calls its parent's first, so inherited keys come before new ones. A field
    // added to a record must be added to its list too, or visitors will not see it.
    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("solver_name", s.solver_name);
        v("target_frames", s.target_frames);
    }
};

// Configuration for local Pink IK solver.
struct LocalPinkIKConfig : IKConfig {
    static constexpr std::string_view type_name = "LocalPinkIKConfig";
    double dt = 0.02;                  // [s]
    bool avoid_self_collisions = true;
    int collision_pairs = 300;
    double collision_margin = 0.02;    // [m]
    std::string qp_solver = "quadprog";
    double safety_buffer = 0.035;
    // Held by value, so each record has its own weights and changing one leaves the others alone.
    IKDampingWeightsConfig damping_weights;

    LocalPinkIKConfig() : IKConfig("local_pink") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        IKConfig::fields(s, v);
        v("dt", s.dt);
        v("avoid_self_collisions", s.avoid_self_collisions);
        v("collision_pairs", s.collision_pairs);
        v("collision_margin", s.collision_margin);
        v("qp_solver", s.qp_solver);
        v("safety_buffer", s.safety_buffer);
        v("damping_weights", s.damping_weights);
    }
};

// Configuration for global Pink IK solver.
struct GlobalPinkIKConfig : LocalPinkIKConfig {
    static constexpr std::string_view type_name = "GlobalPinkIKConfig";
    int num_samples = 10;
    double pose_error_threshold = 0.0001;
    int max_iterations = 1000;
    double convergence_threshold = 1e-06;
    // A separate full record, independent of the fields this type inherits. Setting dt on the
    // outer record leaves local_pink_ik_config.dt at 0.02, and the nested solver_name remains
    // "local_pink".
    LocalPinkIKConfig local_pink_ik_config;

    // The parent constructor has already set "local_pink" by the time this body runs, so the name
    // is overwritten here instead of being passed up.
    GlobalPinkIKConfig() { solver_name = "global_pink"; }

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        LocalPinkIKConfig::fields(s, v);
        v("num_samples", s.num_samples);
        v("pose_error_threshold", s.pose_error_threshold);
        v("max_iterations", s.max_iterations);
        v("convergence_threshold", s.convergence_threshold);
        // Visited as a nested value under its own key, which keeps its dt, qp_solver and other
        // names from clashing with the inherited ones above.
        v("local_pink_ik_config", s.local_pink_ik_config);
    }
};

// Configuration for global hybrid IK solver.
struct GlobalHybridIKConfig : IKConfig {
    static constexpr std::string_view type_name = "GlobalHybridIKConfig";
    double collision_penalty = 1000000.0;
    int max_iterations = 100;
    int num_samples = 20;
    // Ten times looser than the 0.0001 default of the global Pink record.
    double pose_error_threshold = 0.001;
    bool avoid_self_collisions = true;
    bool enable_parallel_optimization = true;

    GlobalHybridIKConfig() : IKConfig("global_hybrid") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        IKConfig::fields(s, v);
        v("collision_penalty", s.collision_penalty);
        v("max_iterations", s.max_iterations);
        v("num_samples", s.num_samples);
        v("pose_error_threshold", s.pose_error_threshold);
        v("avoid_self_collisions", s.avoid_self_collisions);
        v("enable_parallel_optimization", s.enable_parallel_optimization);
    }
};

// Configuration for global closed-loop IK solver.
struct GlobalClosedLoopIKConfig : IKConfig {
    static constexpr std::string_view type_name = "GlobalClosedLoopIKConfig";
    double error_threshold = 0.0001;
    int max_iterations = 1000;
    // Independent of the local Pink dt and five times as large, 0.1 against 0.02.
    double dt = 0.1;
    double damping_factor = 0.1;

    GlobalClosedLoopIKConfig() : IKConfig("global_closed_loop") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        IKConfig::fields(s, v);
        v("error_threshold", s.error_threshold);
        v("max_iterations", s.max_iterations);
        v("dt", s.dt);
        v("damping_factor", s.damping_factor);
    }
};

// Configuration for global CasADi joint IK solver.
struct GlobalCasadiJointIKConfig : IKConfig {
    static constexpr std::string_view type_name = "GlobalCasadiJointIKConfig";
    double collision_threshold = 0.08;          // [m]
    double rot_weight = 0.8;
    // Position and orientation have separate limits here, unlike the single pose_error_threshold
    // of the Pink and hybrid records. The defaults differ widely in strictness: 0.0001 m is a
    // tenth of a millimetre, while 0.08 rad is about 4.6 degrees.
    double position_error_threshold = 0.0001;   // [m]
    double orientation_error_threshold = 0.08;  // [rad]
    int max_iterations = 10000;
    double arm_penalty = 0.01;
    // Five times arm_penalty by default; the ratio changes if only one of the two is edited.
    double torso_penalty = 0.05;
    bool avoid_self_collisions = true;

    GlobalCasadiJointIKConfig() : IKConfig("global_casadi_joint") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        IKConfig::fields(s, v);
        v("collision_threshold", s.collision_threshold);
        v("rot_weight", s.rot_weight);
        v("position_error_threshold", s.position_error_threshold);
        v("orientation_error_threshold", s.orientation_error_threshold);
        v("max_iterations", s.max_iterations);
        v("arm_penalty", s.arm_penalty);
        v("torso_penalty", s.torso_penalty);
        v("avoid_self_collisions", s.avoid_self_collisions);
    }
};

namespace configs::detail {
// May be called repeatedly: once a call has succeeded, later ones do nothing. The IK registry
// calls it before building its table of default records.
void load_ik_config();
}  // namespace configs::detail

}  // namespace tarvelkin

// Settings of the two motion planners: Cartesian interpolation and sampling-based (OMPL).
#pragma once

#include <string>
#include <string_view>

namespace tarvelkin {

// Base configuration for all planners.
struct BasePlannerConfig {
    static constexpr std::string_view type_name = "BasePlannerConfig";
    std::string planner_name;

    // There is no default name, so each derived record must pass its own planner_name up from its
    // constructor.
    explicit BasePlannerConfig(std::string planner_name_) : planner_name(std::move(planner_name_)) {}
    virtual ~BasePlannerConfig() = default;
    // The declared destructor and copies suppress the implicit moves, so moving a record still
    // copies planner_name.
    BasePlannerConfig(const BasePlannerConfig&) = default;
    BasePlannerConfig& operator=(const BasePlannerConfig&) = default;

    // Self is deduced, so one list serves const and mutable records alike; the visitor gets each
    // key with a reference to the field itself.
    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("planner_name", s.planner_name);
    }
};

// Configuration for interpolation-based planning.
struct InterpolationPlannerConfig : BasePlannerConfig {
    static constexpr std::string_view type_name = "InterpolationPlannerConfig";
    double max_pos_interval = 0.03;  // [m]
    double max_rot_interval = 0.05;  // [rad]

    InterpolationPlannerConfig() : BasePlannerConfig("interpolation") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        // This fields hides the base's, so without the explicit call planner_name would drop out
        // of the visit. The visitor goes on as an lvalue because it is used again below.
        BasePlannerConfig::fields(s, v);
        v("max_pos_interval", s.max_pos_interval);
        v("max_rot_interval", s.max_rot_interval);
    }
};

// Configuration for OMPL-based planning.
struct OMPLPlannerConfig : BasePlannerConfig {
    static constexpr std::string_view type_name = "OMPLPlannerConfig";
    // Holds a solver kind's planner_short_type, not its registry name.
    std::string global_ik_type = "hybrid";
    double distance_padding = 0.0;                 // [m]
    double planning_range = 0.1;                   // [rad], RRT-Connect only
    double planning_time = 10.0;                   // [s] per attempt
    bool avoid_self_collisions = true;
    bool simplify_solution = true;
    bool interpolate_path = true;
    // With planning_time at 10 s, ten attempts that each use their full time add up to 100 s.
    int max_attempts = 10;
    // OMPL takes this as a share of the state space's extent: at an extent of 20, 0.001 checks
    // motions in steps of about 0.02. Smaller values check more finely but cost more time.
    double longest_valid_segment_fraction = 0.001;

    OMPLPlannerConfig() : BasePlannerConfig("rrtconnect") {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        BasePlannerConfig::fields(s, v);
        v("global_ik_type", s.global_ik_type);
        v("distance_padding", s.distance_padding);
        v("planning_range", s.planning_range);
        v("planning_time", s.planning_time);
        v("avoid_self_collisions", s.avoid_self_collisions);
        v("simplify_solution", s.simplify_solution);
        v("interpolate_path", s.interpolate_path);
        v("max_attempts", s.max_attempts);
        v("longest_valid_segment_fraction", s.longest_valid_segment_fraction);
    }
};

// Complete planning configuration.
struct PlanningConfig {
    static constexpr std::string_view type_name = "PlanningConfig";
    InterpolationPlannerConfig interpolation_planner_config;
    OMPLPlannerConfig ompl_planner_config;

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        // The nested records are handed over whole, so a visitor must accept records as well as
        // plain values.
        v("interpolation_planner_config", s.interpolation_planner_config);
        v("ompl_planner_config", s.ompl_planner_config);
    }
};

namespace configs::detail {
void load_planning_config();
}  // namespace configs::detail

}  // namespace tarvelkin

// The motion-manager configuration: joint regions and groups, the locking configuration, the
// base record and the quilo-1 record.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/configs/planning/planning_config.hpp"
#include "tarvelkin/configs/smooth_trajectory/smooth_trajectory_config.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/schema/record_text.hpp"

namespace tarvelkin {

// The unit of joint locking.
enum class JointRegion : int {
    HEAD = 1,
    LEFT_ARM = 2,
    RIGHT_ARM = 3,
    LEFT_HAND = 4,
    RIGHT_HAND = 5,
    TORSO = 6,
    BASE = 7,
};

// All members in value order.
const std::array<JointRegion, 7>& all_joint_regions();
// "HEAD" ... "BASE".
std::string_view region_name(JointRegion region);
int region_value(JointRegion region);
// The member of exactly this (upper-case) name, if any.
std::optional<JointRegion> region_from_name(std::string_view name);

// A group of related joints.
struct JointGroup {
    static constexpr std::string_view type_name = "JointGroup";
    std::string name;
    std::vector<std::string> joints;
    std::optional<std::string> description;

    JointGroup(std::string name_, std::vector<std::string> joints_, std::optional<std::string> description_ = std::nullopt)
        : name(std::move(name_)), joints(std::move(joints_)), description(std::move(description_)) {}

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("name", s.name);
        v("joints", s.joints);
        v("description", s.description);
    }
};

using JointGroupTable = OrderedMap<JointRegion, JointGroup>;

// The seven default groups, in region order (a new table on every call).
JointGroupTable default_joint_groups();

struct JointsToLockConfig {
    static constexpr std::string_view type_name = "JointsToLockConfig";
    JointGroupTable _default_groups = default_joint_groups();
    std::vector<JointRegion> active_groups;

    JointsToLockConfig() = default;
    explicit JointsToLockConfig(std::vector<JointRegion> active) : active_groups(std::move(active)) {}
    JointsToLockConfig(JointGroupTable groups, std::vector<JointRegion> active)
        : _default_groups(std::move(groups)), active_groups(std::move(active)) {}

    // Get all joints that should be locked based on active groups.
    std::vector<std::string> get_joints_to_lock() const;
    // Add or update a joint group.
    void add_group(JointRegion region, std::vector<std::string> joints, std::optional<std::string> description = std::nullopt);
    // The group stored for `region`, or nullptr.
    const JointGroup* get_group(JointRegion region) const;

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("_default_groups", s._default_groups);
        v("active_groups", s.active_groups);
    }
};

std::string value_text(JointRegion region);  // "<JointRegion.HEAD: 1>"

// label -> joint name -> position [rad]
using InitialJointConfiguration = OrderedMap<std::string, OrderedMap<std::string, double>>;

// Base motion manager configuration.
struct MotionManagerConfig {
    static constexpr std::string_view type_name = "MotionManagerConfig";
    std::vector<std::string> target_frames = {"L_ee", "R_ee"};
    bool posture_task = true;
    InitialJointConfiguration initial_joint_configuration;
    JointsToLockConfig joints_to_lock;
    GlobalHybridIKConfig global_ik_config;
    LocalPinkIKConfig local_ik_config;
    ToppraTrajectoryConfig trajectory_config;
    RuckigTrajectorySmoothingConfig trajectory_smoother_config;
    InterpolationPlannerConfig interpolation_planner_config;
    OMPLPlannerConfig ompl_planner_config;
    std::string visualizer_type = "viser";

    MotionManagerConfig() = default;
    virtual ~MotionManagerConfig() = default;
    MotionManagerConfig(const MotionManagerConfig&) = default;
    MotionManagerConfig& operator=(const MotionManagerConfig&) = default;

    // The robot-description files; the base record has none.
    virtual std::optional<std::filesystem::path> robot_urdf_path() const { return std::nullopt; }
    virtual std::optional<std::filesystem::path> robot_srdf_path() const { return std::nullopt; }
    virtual void set_robot_urdf_path(const std::filesystem::path&);
    virtual void set_robot_srdf_path(const std::filesystem::path&);
    virtual std::string text() const;
    virtual std::unique_ptr<MotionManagerConfig> clone() const { return std::make_unique<MotionManagerConfig>(*this); }

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        v("target_frames", s.target_frames);
        v("posture_task", s.posture_task);
        v("initial_joint_configuration", s.initial_joint_configuration);
        v("joints_to_lock", s.joints_to_lock);
        v("global_ik_config", s.global_ik_config);
        v("local_ik_config", s.local_ik_config);
        v("trajectory_config", s.trajectory_config);
        v("trajectory_smoother_config", s.trajectory_smoother_config);
        v("interpolation_planner_config", s.interpolation_planner_config);
        v("ompl_planner_config", s.ompl_planner_config);
        v("visualizer_type", s.visualizer_type);
    }
};

// Common shape of the per-model records: the base fields, then the two robot-file paths.
template <typename Derived>
struct ModelMotionManagerConfig : MotionManagerConfig {
    std::filesystem::path urdf_path;
    std::filesystem::path srdf_path;

    std::optional<std::filesystem::path> robot_urdf_path() const override { return urdf_path; }
    std::optional<std::filesystem::path> robot_srdf_path() const override { return srdf_path; }
    void set_robot_urdf_path(const std::filesystem::path& p) override { urdf_path = p; }
    void set_robot_srdf_path(const std::filesystem::path& p) override { srdf_path = p; }
    std::string text() const override { return schema::record_text(static_cast<const Derived&>(*this)); }
    std::unique_ptr<MotionManagerConfig> clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }

    template <typename Self, typename Visitor>
    static void fields(Self& s, Visitor&& v) {
        MotionManagerConfig::fields(s, v);
        v("urdf_path", s.urdf_path);
        v("srdf_path", s.srdf_path);
    }
};

// Quilo 1 motion manager configuration.
struct Quilo1MotionManagerConfig : ModelMotionManagerConfig<Quilo1MotionManagerConfig> {
    static constexpr std::string_view type_name = "Quilo1MotionManagerConfig";
    Quilo1MotionManagerConfig();
};

// The quilo-1 initial joint configuration (a new copy on every call).
InitialJointConfiguration quilo_1_initial_joint_configuration();
// The regions every model record locks by default.
std::vector<JointRegion> default_locked_regions();

namespace configs::detail {
// Loads the record components it builds on, resolves the quilo-1 paths and registers the records.
void load_motion_manager_config();
struct ModelPaths {
    std::filesystem::path urdf;
    std::filesystem::path srdf;
};
const ModelPaths& quilo_1_paths();
}  // namespace configs::detail

}  // namespace tarvelkin

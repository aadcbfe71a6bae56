/*
 * Defines the joint regions, the groups of joints that belong to them and the quilo-1
 * configuration record. Regions select groups, and JointsToLockConfig turns its active regions
 * into a flat list of joint names. The model file paths live in one process-wide variable, filled
 * by load_motion_manager_config; the quilo-1 constructor reads them through quilo_1_paths, which
 * makes sure start-up has happened first.
 */
#include "tarvelkin/configs/core/motion_manager_config.hpp"

#include <mutex>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/schema/config_store.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {

// region_from_name searches this list, so a region missing from it cannot be found by name.
const std::array<JointRegion, 7>& all_joint_regions() {
    static const std::array<JointRegion, 7> regions = {
        JointRegion::HEAD,       JointRegion::LEFT_ARM, JointRegion::RIGHT_ARM, JointRegion::LEFT_HAND,
        JointRegion::RIGHT_HAND, JointRegion::TORSO,    JointRegion::BASE,
    };
    return regions;
}

std::string_view region_name(JointRegion region) {
    // Without a default case, compilers can warn when a new region has no name here. The final
    // return serves values cast from outside the enumeration.
    switch (region) {
        case JointRegion::HEAD: return "HEAD";
        case JointRegion::LEFT_ARM: return "LEFT_ARM";
        case JointRegion::RIGHT_ARM: return "RIGHT_ARM";
        case JointRegion::LEFT_HAND: return "LEFT_HAND";
        case JointRegion::RIGHT_HAND: return "RIGHT_HAND";
        case JointRegion::TORSO: return "TORSO";
        case JointRegion::BASE: return "BASE";
    }
    return "UNKNOWN";
}

int region_value(JointRegion region) { return static_cast<int>(region); }

// The match is exact and case-sensitive: "LEFT_ARM" is found, "left_arm" is not.
std::optional<JointRegion> region_from_name(std::string_view name) {
    for (JointRegion region : all_joint_regions())
        if (region_name(region) == name) return region;
    return std::nullopt;
}

// Follows the form of a Python enum member's repr.
std::string value_text(JointRegion region) {
    return "<JointRegion." + std::string(region_name(region)) + ": " + std::to_string(region_value(region)) + ">";
}

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}
}  // namespace

JointGroupTable default_joint_groups() {
    JointGroupTable table;
    // A group's name is its region name in lower case, so LEFT_ARM becomes "left_arm", the
    // spelling that quilo_1_initial_joint_configuration uses for its keys.
    auto add = [&](JointRegion region, const char* description, std::vector<std::string> joints) {
        table.insert_or_assign(region, JointGroup(lower(region_name(region)), std::move(joints), std::string(description)));
    };
    add(JointRegion::HEAD, "Head joints", {"head_j1", "head_j2", "head_j3"});
    add(JointRegion::LEFT_ARM, "Left arm joints",
        {"L_arm_j1", "L_arm_j2", "L_arm_j3", "L_arm_j4", "L_arm_j5", "L_arm_j6", "L_arm_j7"});
    add(JointRegion::RIGHT_ARM, "Right arm joints",
        {"R_arm_j1", "R_arm_j2", "R_arm_j3", "R_arm_j4", "R_arm_j5", "R_arm_j6", "R_arm_j7"});
    add(JointRegion::LEFT_HAND, "Left hand joints",
        {"L_th_j0", "L_ff_j1", "L_mf_j1", "L_rf_j1", "L_lf_j1", "L_th_j1", "L_ff_j2", "L_mf_j2", "L_rf_j2",
         "L_lf_j2", "L_th_j2"});
    add(JointRegion::RIGHT_HAND, "Right hand joints",
        {"R_th_j0", "R_ff_j1", "R_mf_j1", "R_rf_j1", "R_lf_j1", "R_th_j1", "R_ff_j2", "R_mf_j2", "R_rf_j2",
         "R_lf_j2", "R_th_j2"});
    add(JointRegion::TORSO, "Torso joints", {"torso_j1", "torso_j2", "torso_j3"});
    add(JointRegion::BASE, "Base/wheel joints",
        {"B_wheel_j1", "R_wheel_j1", "L_wheel_j1", "B_wheel_j2", "R_wheel_j2", "L_wheel_j2"});
    return table;
}

// Names follow the order of active_groups and then the order within each group. A region without a
// group adds nothing, and one listed twice adds its joints twice. The regions of
// default_locked_regions with the groups of default_joint_groups give 3 + 11 + 11 + 3 + 6 = 34
// names.
std::vector<std::string> JointsToLockConfig::get_joints_to_lock() const {
    std::vector<std::string> names;
    for (JointRegion region : active_groups) {
        if (const JointGroup* group = _default_groups.find(region))
            names.insert(names.end(), group->joints.begin(), group->joints.end());
    }
    return names;
}

// Replaces the region's whole group rather than extending it. The joints are locked only if the
// region is also in active_groups, which this does not change.
void JointsToLockConfig::add_group(JointRegion region, std::vector<std::string> joints,
                                   std::optional<std::string> description) {
    _default_groups.insert_or_assign(region, JointGroup(lower(region_name(region)), std::move(joints), std::move(description)));
}

// Null when the region has no group. The pointer leads into this object's table, so it must not
// outlive the object.
const JointGroup* JointsToLockConfig::get_group(JointRegion region) const { return _default_groups.find(region); }

// The base record raises rather than silently dropping a path it has nowhere to keep.
void MotionManagerConfig::set_robot_urdf_path(const std::filesystem::path&) {
    throw InvalidArgumentError("MotionManagerConfig has no robot-description files");
}
void MotionManagerConfig::set_robot_srdf_path(const std::filesystem::path&) {
    throw InvalidArgumentError("MotionManagerConfig has no robot-description files");
}
std::string MotionManagerConfig::text() const { return schema::record_text(*this); }

// The two arms are left out, so their 14 joints stay free to move.
std::vector<JointRegion> default_locked_regions() {
    return {JointRegion::HEAD, JointRegion::LEFT_HAND, JointRegion::RIGHT_HAND, JointRegion::TORSO, JointRegion::BASE};
}

// Only the first joint of each arm is off zero, with opposite signs on the two sides. Head, hands
// and base have no entry.
InitialJointConfiguration quilo_1_initial_joint_configuration() {
    InitialJointConfiguration table;
    table.insert_or_assign("left_arm", {{"L_arm_j1", 0.064}, {"L_arm_j2", -0.0}, {"L_arm_j3", 0.0}, {"L_arm_j4", 0.0},
                                        {"L_arm_j5", 0.0}, {"L_arm_j6", 0.0}, {"L_arm_j7", 0.0}});
    table.insert_or_assign("right_arm", {{"R_arm_j1", -0.064}, {"R_arm_j2", 0.0}, {"R_arm_j3", 0.0}, {"R_arm_j4", 0.0},
                                         {"R_arm_j5", 0.0}, {"R_arm_j6", 0.0}, {"R_arm_j7", 0.0}});
    table.insert_or_assign("torso", {{"torso_j1", 0.0}, {"torso_j2", 0.0}, {"torso_j3", 0.0}});
    return table;
}

Quilo1MotionManagerConfig::Quilo1MotionManagerConfig() {
    initial_joint_configuration = quilo_1_initial_joint_configuration();
    joints_to_lock = JointsToLockConfig(default_locked_regions());
    // Reading the paths may trigger start-up, so constructing this record can load the whole
    // configuration package.
    const auto& paths = configs::detail::quilo_1_paths();
    urdf_path = paths.urdf;
    srdf_path = paths.srdf;
}


namespace configs::detail {
namespace {
// Empty until load_motion_manager_config fills it; read it through quilo_1_paths, not directly.
ModelPaths g_quilo_1_paths;
}

const ModelPaths& quilo_1_paths() {
    ensure_started();
    return g_quilo_1_paths;
}

void load_motion_manager_config() {
    static std::once_flag once;
    // If a step throws, call_once leaves the flag unset and the next call runs the whole list
    // again, so each step has to bear being repeated.
    std::call_once(once, [] {
        load_ik_config();
        load_ik_registry();
        load_planning_config();
        load_smooth_trajectory_config();
        const auto& entry = halvorn_urdf::robots().humanoid.at("quilo_1");
        // Set before the records are stored below, because constructing a
        // Quilo1MotionManagerConfig copies these paths.
        g_quilo_1_paths = ModelPaths{entry.quilo.collision_spheres_urdf, entry.quilo.srdf};
        auto& cs = schema::ConfigStore::instance();
        cs.store("base_motion_manager", std::nullopt, schema::node_of<MotionManagerConfig>());
        cs.store("quilo_1_motion_manager", "motion_manager", schema::node_of<Quilo1MotionManagerConfig>());
    });
}

}  // namespace configs::detail
}  // namespace tarvelkin

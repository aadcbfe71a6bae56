/*
 * Supplies the two quilo-rc motion-manager records and registers them in the motion_manager group.
 * The loader copies both models' robot-file paths into one process-wide record and marks it
 * loaded; the record constructors read their paths from there, so constructing a record before the
 * loader has succeeded raises RuntimeError. The joint tables are plain literals and need no
 * loading.
 */
#include "tarvelkin/configs/core/motion_manager_config_internal.hpp"

#include <mutex>
#include <stdexcept>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/schema/config_store.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

struct InternalPaths {
    bool loaded = false;
    configs::detail::ModelPaths rc2;
    configs::detail::ModelPaths rc1;
};

InternalPaths& internal_paths() {
    static InternalPaths paths;
    return paths;
}

const InternalPaths& loaded_internal_paths(std::string_view record) {
    // Comes before the check because loaded may still be false merely because start-up has not run
    // yet.
    ensure_started();
    const auto& paths = internal_paths();
    if (!paths.loaded)
        throw RuntimeError(std::string(record) +
                           " is not available: the robot-description package does not offer the quilo_rc1 model");
    return paths;
}

}  // namespace

InitialJointConfiguration quilo_rc2_initial_joint_configuration() {
    InitialJointConfiguration table;
    // The arms mirror each other: j1, j2 and j5 change sign, while j4 is -1.556 on both. Change
    // the arms together to keep the pose symmetric.
    table.insert_or_assign("left_arm", {{"L_arm_j1", 0.064}, {"L_arm_j2", -0.3}, {"L_arm_j3", 0.0}, {"L_arm_j4", -1.556},
                                        {"L_arm_j5", 1.271}, {"L_arm_j6", 0.0}, {"L_arm_j7", 0.0}});
    table.insert_or_assign("right_arm", {{"R_arm_j1", -0.064}, {"R_arm_j2", 0.3}, {"R_arm_j3", 0.0}, {"R_arm_j4", -1.556},
                                         {"R_arm_j5", -1.271}, {"R_arm_j6", 0.0}, {"R_arm_j7", 0.0}});
    table.insert_or_assign("torso", {{"torso_j1", 0.0}, {"torso_j2", 0.0}, {"torso_j3", 0.0}});
    return table;
}

InitialJointConfiguration quilo_rc1_initial_joint_configuration() {
    InitialJointConfiguration table;
    table.insert_or_assign("left_arm", {{"L_arm_j1", 0.0}, {"L_arm_j2", 0.0}, {"L_arm_j3", 0.0}, {"L_arm_j4", 0.0},
                                        {"L_arm_j5", 0.0}, {"L_arm_j6", 0.0}, {"L_arm_j7", 0.0}});
    table.insert_or_assign("right_arm", {{"R_arm_j1", 0.0}, {"R_arm_j2", 0.0}, {"R_arm_j3", 0.0}, {"R_arm_j4", 0.0},
                                         {"R_arm_j5", 0.0}, {"R_arm_j6", 0.0}, {"R_arm_j7", 0.0}});
    table.insert_or_assign("torso", {{"torso_j1", 0.0}, {"torso_j2", 0.0}, {"torso_j3", 0.0}});
    return table;
}

QuiloRC2MotionManagerConfig::QuiloRC2MotionManagerConfig() {
    const auto& paths = loaded_internal_paths(type_name);
    initial_joint_configuration = quilo_rc2_initial_joint_configuration();
    // Sets only the active regions; the group table keeps its default joint groups.
    joints_to_lock = JointsToLockConfig(default_locked_regions());
    urdf_path = paths.rc2.urdf;
    srdf_path = paths.rc2.srdf;
}

QuiloRC1MotionManagerConfig::QuiloRC1MotionManagerConfig() {
    const auto& paths = loaded_internal_paths(type_name);
    initial_joint_configuration = quilo_rc1_initial_joint_configuration();
    joints_to_lock = JointsToLockConfig(default_locked_regions());
    urdf_path = paths.rc1.urdf;
    srdf_path = paths.rc1.srdf;
}


namespace configs::detail {

void load_motion_manager_config_internal() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto& humanoid = halvorn_urdf::robots().humanoid;
        auto entry = [&](const char* name) -> const halvorn_urdf::ModelEntry& {
            try {
                return humanoid.at(name);
            } catch (const std::out_of_range&) {
                // The out_of_range stays attached as the nested cause. Leaving by exception does
                // not use up the once flag, so a later call runs this block again.
                std::throw_with_nested(RuntimeError(
                    std::string("The robot-description package offers quilo_rc1 but has no entry '") + name +
                    "' in robots.humanoid; the quilo-rc models need both quilo_rc1 and quilo_rc2"));
            }
        };
        auto& paths = internal_paths();
        // Both lookups finish before any path is written, so a missing model leaves the shared
        // paths untouched and loaded false.
        const auto& rc2 = entry("quilo_rc2");
        const auto& rc1 = entry("quilo_rc1");
        // rc2 takes the collision-spheres URDF, while rc1 takes its plain one.
        paths.rc2 = ModelPaths{rc2.quilo.collision_spheres_urdf, rc2.quilo.srdf};
        paths.rc1 = ModelPaths{rc1.quilo.urdf, rc1.quilo.srdf};
        // Set before the store calls, because a record constructed while this is false throws.
        paths.loaded = true;
        auto& cs = schema::ConfigStore::instance();
        cs.store("quilo_rc2_motion_manager", "motion_manager", schema::node_of<QuiloRC2MotionManagerConfig>());
        cs.store("quilo_rc1_motion_manager", "motion_manager", schema::node_of<QuiloRC1MotionManagerConfig>());
    });
}

}  // namespace configs::detail
}  // namespace tarvelkin

// Construction, the robot-type resolution, the file check, the preset factory and the YAML reader.
#include "tarvelkin/motion_manager/motion_manager.hpp"

#include <cstdlib>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/global_values.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

// The cast to unsigned char is required: std::toupper is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> region_names() {
    std::vector<std::string> names;
    for (JointRegion region : all_joint_regions()) names.emplace_back(region_name(region));
    return names;
}

}  // namespace

// The steps depend on their order: the robot type picks the record, the overrides edit it, the
// fields are copied from it, the files are checked, and only then does setup run on the result.
MotionManager::MotionManager(const MotionManagerOptions& options) {
    ensure_started();
    auto& log = logging::log();

    // 1. Robot type.
    robot_type = options.robot_type ? *options.robot_type : _determine_robot_type_from_global();

    // 2. Configuration record.
    try {
        config = std::shared_ptr<MotionManagerConfig>(create_motion_manager_config(robot_type));
    } catch (const InvalidArgumentError& e) {
        // The bare rethrow keeps the exception's own type for the caller.
        log.error("Failed to create config for robot type " + robot_type + ": " + e.what());
        throw;
    }
    // The aliasing constructor points at the member inside the record but shares ownership of the
    // whole record, so the record lives as long as this pointer does and changes to the member are
    // seen through both.
    local_ik_config_ = std::shared_ptr<IKConfig>(config, &config->local_ik_config);

    // 3. Local IK configuration.
    const std::string local_type = options.local_ik_solver_type.value_or("pink");
    // With no type given, or "pink", the record's own member set above stays in use. An
    // unrecognised name such as "foo" instead switches to the registry's local_pink, which need
    // not hold the same settings.
    if (local_type != "pink") {
        // Any name but "placo" takes the pink record.
        const std::string registry_name = local_type == "placo" ? "local_placo" : "local_pink";
        try {
            // If the lookup throws, the assignment does not happen and local_ik_config_ still
            // points into the record.
            local_ik_config_ = get_ik_config(registry_name);
            log.info("Using local IK solver: " + registry_name);
        } catch (const InvalidArgumentError& e) {
            log.warn("Local IK solver '" + local_type + "' not available: " + e.what());
            log.info("Falling back to Pink IK solver");
        }
    }

    // 4-6. Paths and viewer type.
    if (options.custom_urdf_path) {
        // The path overrides go into the record because the file check in step 11 reads the paths
        // back from it, so a custom path is checked like the model's own.
        config->set_robot_urdf_path(*options.custom_urdf_path);
        log.info("Using custom URDF path: " + options.custom_urdf_path->string());
    }
    if (options.custom_srdf_path) {
        config->set_robot_srdf_path(*options.custom_srdf_path);
        log.info("Using custom SRDF path: " + options.custom_srdf_path->string());
    }
    if (options.visualizer_type) {
        config->visualizer_type = *options.visualizer_type;
        log.info("Using custom visualizer type: " + *options.visualizer_type);
    }

    // 7. Joints to lock: the caller's joints and regions replace the model's lock record entirely.
    if (options.joints_to_lock || options.joint_regions_to_lock) {
        JointsToLockConfig lock_config(std::vector<JointRegion>{});
        if (options.joints_to_lock) {
            // The caller's joints are filed under BASE whatever body part they belong to, and BASE
            // is then listed as active beside any regions named below.
            lock_config.add_group(JointRegion::BASE, *options.joints_to_lock, "Custom joints specified by user");
            lock_config.active_groups.push_back(JointRegion::BASE);
            log.info("Custom joints to lock: " + py::list(*options.joints_to_lock));
        }
        if (options.joint_regions_to_lock) {
            for (const auto& name : *options.joint_regions_to_lock) {
                // Upper-casing first makes the lookup ignore case, so "torso" and "Torso" are the
                // same request.
                if (auto region = region_from_name(upper(name))) {
                    lock_config.active_groups.push_back(*region);
                    log.info("Locking joint region: " + name);
                } else {
                    log.warn("Unknown joint region: " + name + ". Available regions: " + py::list(region_names()));
                }
            }
        }
        config->joints_to_lock = std::move(lock_config);
    }

    // 8-10. Component and state fields start empty (their declarations); values from the record.
    visualizer_type = config->visualizer_type;
    target_frames = config->target_frames;
    posture_task = config->posture_task;

    // 11. Robot files: the URDF first.
    const auto record_urdf = config->robot_urdf_path();
    // A record without a URDF becomes an empty path, which the check rejects, so the URDF is
    // mandatory. The SRDF may be absent, but one that is named must exist.
    urdf_path = _validate_file_path(record_urdf.value_or(std::filesystem::path{}));
    const auto record_srdf = config->robot_srdf_path();
    if (record_srdf && !record_srdf->empty()) srdf_path = _validate_file_path(*record_srdf);

    // 12. Set-up, with every flag passed through.
    SetupOptions setup_options{
        .init_robot = options.init_robot.value_or(true),
        .init_global_ik = options.init_global_ik.value_or(true),
        .init_local_ik = options.init_local_ik.value_or(true),
        .init_planner = options.init_planner.value_or(true),
        .planner_type = options.planner_type.value_or("both"),
        .init_trajectory_generator = options.init_trajectory_generator.value_or(true),
        .init_trajectory_smoother = options.init_trajectory_smoother.value_or(true),
        .init_visualizer = options.init_visualizer.value_or(true),
        .apply_initial_joint_configuration = options.apply_initial_joint_configuration.value_or(true),
        .apply_locked_joints = options.apply_locked_joints.value_or(true),
        .initial_joint_configuration_dict = options.initial_joint_configuration_dict,
    };
    try {
        setup(setup_options);
    } catch (const std::exception& e) {
        log.error(std::string("Failed to setup MotionManager: ") + e.what());
        // Nesting keeps the original exception reachable through std::rethrow_if_nested, while its
        // text is also part of the new message.
        std::throw_with_nested(RuntimeError(std::string("MotionManager setup failed: ") + e.what()));
    }
}

ConfigDocument MotionManager::load_config(const std::filesystem::path& file_path) {
    return load_config_document(file_path);
}

// The first source that defines ROBOT_NAME decides, even if its value is unusable: an application
// entry holding std::monostate yields the default without the manager's own table being consulted.
std::string MotionManager::_determine_robot_type_from_global() {
    auto& log = logging::log();
    try {
        std::optional<GlobalValue> value;
        if (const char* env = std::getenv("ROBOT_NAME")) {
            // Copied at once, since the buffer returned by getenv may change when the environment
            // is modified.
            value = GlobalValue(std::string(env));
        } else if (auto app = application_globals().find("ROBOT_NAME")) {
            value = *app;
        } else if (auto own = motion_manager_globals().find("ROBOT_NAME")) {
            value = *own;
        }
        if (!value || std::holds_alternative<std::monostate>(*value)) {
            log.info("No ROBOT_NAME found in environment or globals, defaulting to quilo-1");
            return "quilo-1";
        }
        std::string type = "quilo-1";
        std::string value_text;
        if (const auto* text = std::get_if<std::string>(&*value)) {
            value_text = *text;
            // Only the text after the last dash counts, and case matters. "lab-quilo-rc1" has its
            // last dash at 9, giving "rc1" and quilo-rc1; "quilo-RC1" matches nothing and gives
            // quilo-1.
            const auto dash = text->rfind('-');
            if (dash == std::string::npos) {
                log.warn("Robot name '" + *text + "' does not contain '-', defaulting to quilo-1");
            } else {
                const std::string suffix = text->substr(dash + 1);
                if (suffix == "1") {
                    type = "quilo-1";
                } else if (suffix == "rc2") {
                    type = "quilo-rc2";
                } else if (suffix == "rc1") {
                    type = "quilo-rc1";
                } else {
                    log.warn("Unknown robot name suffix '" + suffix + "', defaulting to quilo-1");
                }
            }
        } else {
            log.warn("Robot name is not a string: " + global_value_kind_name(*value) + ", defaulting to quilo-1");
            // The value is needed only for the log line below. Text and std::monostate were
            // handled earlier, but the visitor must still compile for them, hence the final
            // branch.
            value_text = std::visit(
                [](const auto& v) -> std::string {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, bool>) return py::repr(v);
                    else if constexpr (std::is_same_v<V, long long> || std::is_same_v<V, double>) return py::repr(v);
                    else return "None";
                },
                *value);
        }
        log.info("Determined robot type: " + type + " from ROBOT_NAME: " + value_text);
        return type;
    } catch (const std::exception& e) {
        // A failure while reading the name does not stop construction; it goes on with the default
        // type.
        log.warn(std::string("Error parsing ROBOT_NAME: ") + e.what() + ", defaulting to quilo-1");
        return "quilo-1";
    }
}

std::filesystem::path MotionManager::_validate_file_path(const std::filesystem::path& file_path) {
    std::error_code ec;
    // The error_code overload reports a failed query as false instead of throwing, so an
    // unreadable location also ends in FileNotFoundError. Only existence is tested, not whether
    // the path is a regular file.
    if (!file_path.empty() && std::filesystem::exists(file_path, ec)) return file_path;
    throw FileNotFoundError("File not found: " + file_path.string());
}

std::unique_ptr<MotionManager> create_motion_manager(const CreateMotionManagerOptions& presets, MotionManagerOptions options) {
    // Refused even when presets.robot_type is empty or holds the same name, because the assignment
    // below would overwrite the caller's value.
    if (options.robot_type)
        throw TypeError("create_motion_manager() got multiple values for argument 'robot_type'");
    // May stay empty, in which case the constructor resolves the type from ROBOT_NAME.
    options.robot_type = presets.robot_type;
    if (!options.init_robot) options.init_robot = true;
    // Presets fill only flags left empty. With enable_ik false and init_local_ik given as true,
    // global IK is off and local IK stays on.
    if (!options.init_global_ik) options.init_global_ik = presets.enable_ik;
    if (!options.init_local_ik) options.init_local_ik = presets.enable_ik;
    if (!options.init_planner) options.init_planner = presets.enable_planning;
    if (!options.init_trajectory_generator) options.init_trajectory_generator = presets.enable_trajectory;
    if (!options.init_trajectory_smoother) options.init_trajectory_smoother = presets.enable_trajectory;
    // The default preset is false, whereas constructing MotionManager directly with this flag
    // empty turns the viewer on.
    if (!options.init_visualizer) options.init_visualizer = presets.enable_visualization;
    if (!options.apply_initial_joint_configuration) options.apply_initial_joint_configuration = true;
    if (!options.apply_locked_joints) options.apply_locked_joints = true;
    return std::make_unique<MotionManager>(options);
}

}  // namespace tarvelkin

/*
 * Maps robot type names to functions that make their configuration records, and loads the
 * configuration package at start-up. The factory and the list of supported names read the same
 * table, so they cannot disagree about what is on offer.
 */
#include "tarvelkin/configs/configs.hpp"

#include <functional>
#include <mutex>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {
namespace {

using Maker = std::function<std::unique_ptr<MotionManagerConfig>()>;

// Reading the model-availability flag first also pulls start-up, which loads this package.
OrderedMap<std::string, Maker> robot_type_table() {
    // Rebuilt on each call, so the internal models appear according to the flag at that moment.
    OrderedMap<std::string, Maker> table;
    table.insert_or_assign("quilo-1", [] { return std::make_unique<Quilo1MotionManagerConfig>(); });
    if (is_internal_version()) {
        table.insert_or_assign("quilo-rc1", [] { return std::make_unique<QuiloRC1MotionManagerConfig>(); });
        table.insert_or_assign("quilo-rc2", [] { return std::make_unique<QuiloRC2MotionManagerConfig>(); });
    }
    return table;
}

}  // namespace

std::unique_ptr<MotionManagerConfig> create_motion_manager_config(const std::string& robot_type) {
    // The table must stay a named local: make points into it and is called at the end.
    const auto table = robot_type_table();
    const Maker* make = table.find(robot_type);
    if (!make) {
        std::string names;
        for (const auto& key : table.keys()) names += (names.empty() ? "" : ", ") + key;
        throw InvalidArgumentError("Unsupported robot type: " + robot_type + ". Must be one of: " + names);
    }
    return (*make)();
}

std::vector<std::string> supported_robot_types() { return robot_type_table().keys(); }

namespace configs::detail {

void load_package() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The common records load before the internal ones, which are skipped when the flag is
        // off.
        load_motion_manager_config();
        if (is_internal_version()) load_motion_manager_config_internal();
        if (is_internal_version()) logging::log().info("Using internal version of tarvelkin");
    });
}

namespace {
// Exists only for the side effect of its initialiser, which registers load_package before main
// uses the package.
const bool registered = tarvelkin::detail::register_start_up_load(tarvelkin::detail::StartUpStage::configuration_package,
                                                                  &load_package);
}  // namespace

}  // namespace configs::detail
}  // namespace tarvelkin

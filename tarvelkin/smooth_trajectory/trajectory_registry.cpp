/*
 * Ties each trajectory method name to a way of building its processor and to one default
 * configuration record. Both tables are function-local statics filled on first use, and the
 * lookups by name read them, raising an error that lists the registered names when the key is
 * absent. A processor comes from passing a robot and a record to its entry's `construct`, which
 * checks the record's type first.
 */
#include "tarvelkin/smooth_trajectory/trajectory_registry.hpp"

#include <string_view>
#include <utility>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/smooth_trajectory/gaussian_filter1d.hpp"
#include "tarvelkin/smooth_trajectory/ruckig_trajectory_smoothing.hpp"
#include "tarvelkin/smooth_trajectory/toppra_trajectory.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_method.hpp"
#include "tarvelkin/tarvelkin.hpp"

namespace tarvelkin {

namespace {

// The record is used only inside decltype, so it is never dereferenced and a null one still gives
// its type's name. decay_t strips the reference that `*record` yields, which `::type_name` could
// not be applied to.
std::string_view record_name(const TrajectoryConfig& config) {
    return std::visit([](const auto& record) {
        return std::decay_t<decltype(*record)>::type_name;
    }, config);
}

template <typename Processor, typename Record>
TrajectoryProcessorClass make_class(std::string class_name) {
    return {class_name, [class_name](std::shared_ptr<RobotWrapper> robot, TrajectoryConfig config) -> std::shared_ptr<BaseTrajectory> {
                // Tests which alternative the variant holds, not the pointer inside it: a null
                // pointer of the right record type passes on to the constructor.
                auto* record = std::get_if<std::shared_ptr<Record>>(&config);
                if (record == nullptr) {
                    throw TypeError(class_name + " needs a " + std::string(Record::type_name) + ", got a " +
                                    std::string(record_name(config)));
                }
                // Copies the shared pointer, not the record, so a processor built from a registry
                // default is handed the same record that later lookups return.
                return std::make_shared<Processor>(std::move(robot), *record);
            }};
}

}  // namespace

const OrderedMap<std::string, TrajectoryProcessorClass>& TRAJECTORY_PROCESSOR_REGISTRY() {
    // Kept ahead of the static table, not inside its initialiser: a component loaded during
    // start-up may call this function again, and re-entering a static's initialisation is
    // undefined behaviour.
    ensure_started();
    static const OrderedMap<std::string, TrajectoryProcessorClass> table{
        {trajectory_method_name(TrajectoryMethod::toppra),
         make_class<TOPPRATrajectoryGenerator, ToppraTrajectoryConfig>("TOPPRATrajectoryGenerator")},
        {trajectory_method_name(TrajectoryMethod::ruckig),
         make_class<RuckigTrajectorySmoothing, RuckigTrajectorySmoothingConfig>("RuckigTrajectorySmoothing")},
        {trajectory_method_name(TrajectoryMethod::gaussian),
         make_class<GaussianTrajectorySmoothing, GaussianTrajectorySmoothingConfig>("GaussianTrajectorySmoothing")},
    };
    return table;
}

const OrderedMap<std::string, TrajectoryConfig>& TRAJECTORY_CONFIG_REGISTRY() {
    // Built after the processor table, each default record made once, in table order; reaching that
    // table pulls start-up.
    TRAJECTORY_PROCESSOR_REGISTRY();
    static const OrderedMap<std::string, TrajectoryConfig> table = [] {
        OrderedMap<std::string, TrajectoryConfig> configs;
        configs.insert_or_assign(trajectory_method_name(TrajectoryMethod::toppra), std::make_shared<ToppraTrajectoryConfig>());
        configs.insert_or_assign(trajectory_method_name(TrajectoryMethod::ruckig),
                                 std::make_shared<RuckigTrajectorySmoothingConfig>());
        configs.insert_or_assign(trajectory_method_name(TrajectoryMethod::gaussian),
                                 std::make_shared<GaussianTrajectorySmoothingConfig>());
        return configs;
    }();
    return table;
}

TrajectoryProcessorClass get_trajectory_processor(const std::string& name) {
    const auto& table = TRAJECTORY_PROCESSOR_REGISTRY();
    // Returns a copy of the entry, which stays usable apart from the table.
    if (const auto* found = table.find(name)) return *found;
    throw InvalidArgumentError("Trajectory processor '" + name + "' is not registered. Available options: " +
                               py::list(table.keys()));
}

TrajectoryConfig get_trajectory_config(const std::string& name) {
    const auto& table = TRAJECTORY_CONFIG_REGISTRY();
    if (const auto* found = table.find(name)) return *found;
    throw InvalidArgumentError("Trajectory config '" + name + "' is not registered. Available options: " +
                               py::list(table.keys()));
}

std::vector<std::string> list_available_processors() {
    return TRAJECTORY_PROCESSOR_REGISTRY().keys();
}

bool is_processor_available(const std::string& name) {
    return TRAJECTORY_PROCESSOR_REGISTRY().contains(name);
}

}  // namespace tarvelkin

// Starts the library in a fresh process and prints what start-up decided, one "key=value" per line.
// With the arguments `first <operation> [urdf]` it instead runs only that operation, without asking
// for start-up, and reports on stderr (where the library logs, so the order is kept) what start-up
// had done by then.
#include <cstdio>
#include <iostream>
#include <map>
#include <functional>
#include <string>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/schema/config_store.hpp"
#include "tarvelkin/smooth_trajectory/trajectory_registry.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {

int run_first_operation(const std::string& operation, const std::string& urdf) {
    using namespace tarvelkin;
    const std::map<std::string, std::function<void()>> operations{
        {"load_robot", [&] { load_robot(urdf, std::nullopt); }},
        {"ik_solvers", [] { list_available_solvers(); }},
        {"trajectory_processors", [] { list_available_processors(); }},
        {"robot_types", [] { supported_robot_types(); }},
        {"cfg_path", [] { CFG_PATH(); }},
    };
    const auto found = operations.find(operation);
    if (found == operations.end()) return 2;
    found->second();
    std::fprintf(stderr, "probe: done\n");
    std::fprintf(stderr, "probe: motion_manager_entries=%s\n",
                 py::list(schema::ConfigStore::instance().names_in_group(std::string("motion_manager"))).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarvelkin;
    try {
        if (argc >= 3 && std::string(argv[1]) == "first") return run_first_operation(argv[2], argc > 3 ? argv[3] : "");
        ensure_started();
        ensure_started();
        std::cout << "internal=" << (is_internal_version() ? 1 : 0) << "\n";
        std::cout << "types=" << py::list(supported_robot_types()) << "\n";
        std::cout << "motion_manager_entries="
                  << py::list(schema::ConfigStore::instance().names_in_group(std::string("motion_manager"))) << "\n";
        std::cout << "lib_path=" << LIB_PATH().string() << "\n";
        std::cout << "cfg_path=" << CFG_PATH().string() << "\n";
        for (const auto& type : supported_robot_types()) {
            auto config = create_motion_manager_config(type);
            std::cout << "urdf[" << type << "]=" << config->robot_urdf_path()->string() << "\n";
        }
        try {
            create_motion_manager_config("quilo-rc1");
            std::cout << "rc1=made\n";
        } catch (const InvalidArgumentError& e) {
            std::cout << "rc1_error=" << e.what() << "\n";
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error=" << full_message(e) << "\n";
        return 3;
    }
}

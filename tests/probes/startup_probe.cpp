// Starts the library in a fresh process and prints what start-up decided, one "key=value" per line.
#include <iostream>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/schema/config_store.hpp"
#include "tarvelkin/tarvelkin.hpp"

int main() {
    using namespace tarvelkin;
    try {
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

// A first look at the library: the robot types it offers, the IK solvers registered, and the
// configuration defaults of quilo-1.
#include <iostream>

#include "tarvelkin/configs/configs.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/schema/record_text.hpp"
#include "tarvelkin/tarvelkin.hpp"

int main() {
    try {
        tarvelkin::ensure_started();
        std::cout << "tarvelkin library at " << tarvelkin::LIB_PATH().string() << "\n";
        std::cout << "Robot types: " << tarvelkin::py::list(tarvelkin::supported_robot_types()) << "\n";
        std::cout << "IK solvers registered: " << tarvelkin::py::list(tarvelkin::list_available_solvers()) << "\n";
        auto config = tarvelkin::create_motion_manager_config("quilo-1");
        std::cout << "quilo-1 configuration defaults:\n";
        const auto& quilo_1 = dynamic_cast<const tarvelkin::Quilo1MotionManagerConfig&>(*config);
        for (const auto& [name, value] : tarvelkin::schema::field_texts(quilo_1))
            std::cout << "  " << name << " = " << value << "\n";
        std::cout << "Locked joints (" << config->joints_to_lock.get_joints_to_lock().size()
                  << "): " << tarvelkin::py::list(config->joints_to_lock.get_joints_to_lock()) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "tarvelkin-example failed: " << tarvelkin::full_message(e) << "\n";
        return 1;
    }
}

// Loads quilo-1 from an installed tarvelkin and checks that the library took its headers' folder and
// robot descriptions from the install prefix given as the argument, not from a source tree.
#include <iostream>
#include <string>

#include "tarvelkin/configs/core/motion_manager_config.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace {
// Both paths are resolved through symlinks and ".." first, so two spellings of one folder compare
// equal; weakly_canonical also accepts a path whose tail does not exist.
bool under(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    const auto p = std::filesystem::weakly_canonical(path).string();
    const auto root = std::filesystem::weakly_canonical(prefix).string();
    // The added slash makes the match end at a folder boundary: with root /opt/tk, /opt/tk/include
    // passes but /opt/tk2/include does not, nor does /opt/tk itself. Searching from position 0
    // tests only the start of the string.
    return p.rfind(root + "/", 0) == 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: consumer <install prefix>\n";
        // Status 2 marks a wrong call, while a failed check or an exception gives 1.
        return 2;
    }
    const std::filesystem::path prefix = argv[1];
    try {
        const tarvelkin::Quilo1MotionManagerConfig config;
        const tarvelkin::RobotSetup quilo = tarvelkin::setup_robot(config);
        const auto poses = tarvelkin::compute_fk(*quilo.robot, quilo.qpos, {"L_ee"}, false);
        std::cout << "LIB_PATH " << tarvelkin::LIB_PATH().string() << "\nURDF " << config.urdf_path.string() << "\n"
                  << quilo.robot->nq() << " active joints, L_ee at z = " << poses.at("L_ee").translation.z() << "\n";
        // The result is gathered in ok rather than returned at once, so one run still reports both
        // path checks below.
        bool ok = quilo.robot->nq() == 14 && quilo.robot->collision_model.collisionPairs.size() > 0;
        if (!under(tarvelkin::LIB_PATH(), prefix) || !std::filesystem::exists(tarvelkin::LIB_PATH() / "tarvelkin.hpp")) {
            std::cerr << "LIB_PATH is not the installed headers' folder\n";
            ok = false;
        }
        if (!under(config.urdf_path, prefix)) {
            std::cerr << "the robot description does not come from the install prefix\n";
            ok = false;
        }
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "consumer failed: " << tarvelkin::full_message(e) << "\n";
        return 1;
    }
}

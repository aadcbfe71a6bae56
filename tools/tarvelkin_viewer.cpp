// The stand-alone viewer: shows a URDF file in the browser viewer and serves until Ctrl+C.
//   tarvelkin-viewer --urdf_path robot.urdf [--load_meshes true] [--load_collision_meshes false] [--dark_theme true]
#include <exception>
#include <iostream>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"

int main(int argc, char** argv) {
    try {
        return tarvelkin::visualizer::run_command_line(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << tarvelkin::full_message(e) << std::endl;
        return 1;
    }
}

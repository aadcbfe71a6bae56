// A viewer of quilo-1 on a free port, steered line by line from standard input, for the browser
// test. Prints "URL <address>" once it serves. Commands:
//   set <value>   L_arm_j2 and R_arm_j2 to <value>; prints "SENT <wall-clock ms>" just before
//   plan <rows> <seconds>   a plan that swings both arms out from 0 to 1 rad
//   quit
// Ends at the end of its input too.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/visualizer/visualizer.hpp"

int main(int argc, char** argv) {
    using namespace tarvelkin;
    if (argc != 2) {
        std::cerr << "usage: viewer_probe <urdf>\n";
        return 2;
    }
    try {
        VisualizerRuntime runtime;
        runtime.server.port = 0;
        RobotVisualizer viewer(argv[1], {}, runtime);
        const auto& names = viewer.joint_names();
        const auto index = [&](const std::string& name) {
            return static_cast<Eigen::Index>(std::find(names.begin(), names.end(), name) - names.begin());
        };
        std::cout << "URL " << viewer.url() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string command;
            in >> command;
            if (command == "set") {
                double value = 0.0;
                in >> value;
                Eigen::VectorXd q = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(names.size()));
                q(index("L_arm_j2")) = value;
                q(index("R_arm_j2")) = -value;
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
                std::printf("SENT %.3f\n", ms);
                std::fflush(stdout);
                viewer.set_joint_pos(q);
            } else if (command == "plan") {
                int rows = 101;
                double seconds = 2.0;
                in >> rows >> seconds;
                Eigen::MatrixXd plan(rows, 2);
                for (int i = 0; i < rows; ++i) plan.row(i) << -i / double(rows - 1), i / double(rows - 1);
                viewer.update_motion_plan(plan, {"L_arm_j2", "R_arm_j2"}, seconds);
                std::cout << "LOADED" << std::endl;
            } else if (command == "quit") {
                break;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << full_message(e) << std::endl;
        return 1;
    }
}

// Sets the library logger's level before the first library call (when a level is given as the
// argument; "load-env" instead loads the levels of SPDLOG_LEVEL with spdlog's own loader, as a
// program that wants them does), then starts the library, builds a quilo-1 manager (which logs at info level while it
// sets up) and logs one line per level; prints the logger's level at the end as "level=<name>".
#include <cstdio>
#include <spdlog/cfg/env.h>
#include <iostream>
#include <string>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/motion_manager/motion_manager.hpp"

int main(int argc, char** argv) {
    using namespace tarvelkin;
    try {
        if (argc > 1 && std::string(argv[1]) == "load-env") {
            spdlog::cfg::load_env_levels();
        } else if (argc > 1) {
            logging::log().set_level(spdlog::level::from_str(argv[1]));
        }
        MotionManager manager(MotionManagerOptions{
            .robot_type = "quilo-1",
            .init_global_ik = false,
            .init_planner = false,
            .init_trajectory_generator = false,
            .init_trajectory_smoother = false,
            .init_visualizer = false,
        });
        logging::log().debug("probe debug line");
        logging::log().info("probe info line");
        logging::log().warn("probe warning line");
        logging::log().error("probe error line");
        std::fflush(stderr);
        const auto level = spdlog::level::to_string_view(logging::log().level());
        std::cout << "level=" << std::string(level.data(), level.size()) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error=" << full_message(e) << "\n";
        return 3;
    }
}

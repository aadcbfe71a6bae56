// Starts the library in a fresh process, then asks whether the sampling-based planner is available
// and builds it twice. Markers go to stderr, where the library logs, so the order is kept.
// Arguments: the URDF and SRDF of a robot.
#include <cstdio>
#include <exception>
#include <memory>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/plan/ompl_planner.hpp"
#include "tarvelkin/tarvelkin.hpp"

int main(int argc, char** argv) {
    using namespace tarvelkin;
    if (argc != 3) return 2;
    try {
        ensure_started();
        std::fprintf(stderr, "probe: started\n");
        const RobotPtr robot = load_robot(argv[1], std::filesystem::path(argv[2]));
        std::fprintf(stderr, "probe: available=%d\n", OMPL_AVAILABLE() ? 1 : 0);
        for (int i = 0; i < 2; ++i) {
            try {
                OMPLPlanner planner(robot, std::make_shared<OMPLPlannerConfig>());
                std::fprintf(stderr, "probe: constructed\n");
            } catch (const MissingComponentError& e) {
                std::fprintf(stderr, "probe: error=%s\n", e.what());
                try {
                    std::rethrow_if_nested(e);
                } catch (const std::exception& cause) {
                    std::fprintf(stderr, "probe: cause=%s\n", cause.what());
                }
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe: failed=%s\n", full_message(e).c_str());
        return 3;
    }
}

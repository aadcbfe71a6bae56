#include "tarvelkin/plan/plan.hpp"

#include <mutex>

#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"

#if TARVELKIN_WITH_OMPL
#include <ompl/util/Console.h>
#endif

namespace tarvelkin::plan::detail {

void log_ompl_missing() {
    auto& log = logging::log();
    log.warn("OMPL dependencies not available");
    log.info("On Debian 12, Ubuntu 22.04 and older releases, install the packaged OMPL and rebuild tarvelkin with -DTARVELKIN_WITH_OMPL=ON:");
    log.info("    sudo apt-get install libompl-dev");
    log.info("On newer releases without a packaged OMPL, build a released version from source:");
    log.info("    https://github.com/ompl/ompl/releases");
}

void load_package() {
    static std::once_flag once;
    std::call_once(once, [] {
#if TARVELKIN_WITH_OMPL
        // OMPL prints through its own handler, past the library's logger. Its progress messages and
        // its warnings on routine use (a planner set up again for each attempt, BIT*'s name) are
        // noise there; its errors still show.
        ompl::msg::setLogLevel(ompl::msg::LOG_ERROR);
#else
        log_ompl_missing();
#endif
    });
}

namespace {
const bool registered = tarvelkin::detail::register_start_up_load(tarvelkin::detail::StartUpStage::planning_package,
                                                                  &load_package);
}  // namespace

}  // namespace tarvelkin::plan::detail

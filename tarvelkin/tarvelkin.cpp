#include "tarvelkin/tarvelkin.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/logging/logger.hpp"

namespace tarvelkin {
namespace {

struct RootValues {
    std::filesystem::path lib_path;
    std::filesystem::path cfg_path;
    bool internal = false;
};

RootValues& root_values() {
    static RootValues values;
    return values;
}

// The directory "tarvelkin" holding the library root: the source folder when running from the
// build tree, else the installed headers' folder, found relative to the loaded library.
std::filesystem::path library_directory() {
    namespace fs = std::filesystem;
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&ensure_started), &info) == 0 || !info.dli_fname)
        return TARVELKIN_SOURCE_DIR;
    std::error_code ec;
    const fs::path module = fs::weakly_canonical(fs::absolute(info.dli_fname), ec);
    const fs::path build = fs::weakly_canonical(TARVELKIN_BUILD_DIR, ec);
    const auto mismatch = std::mismatch(build.begin(), build.end(), module.begin(), module.end());
    if (mismatch.first == build.end()) return TARVELKIN_SOURCE_DIR;
    return module.parent_path() / TARVELKIN_INSTALLED_LIB_PATH;
}

std::atomic<bool> g_started{false};
bool g_in_progress = false;

// Function-local, since components register while the library's units are still being initialised.
std::recursive_mutex& start_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

struct StartUpLoad {
    detail::StartUpStage stage;
    void (*load)();
};

std::vector<StartUpLoad>& registered_loads() {
    static std::vector<StartUpLoad> loads;
    return loads;
}

void run_start_up() {
    // 1. The robot-description package is not optional.
    const halvorn_urdf::Robots* robots = nullptr;
    try {
        robots = &halvorn_urdf::robots();
    } catch (const std::exception& e) {
        std::throw_with_nested(MissingComponentError(
            std::string("The robot-description package halvorn_urdf is required: ") + e.what() +
            " (set HALVORN_URDF_ROOT to its root directory)"));
    }

    // 2. One console sink with markup; 3. array print format.
    logging::configure_logger();
    array_print_options().precision = 4;
    array_print_options().suppress_small = true;

    // 4., 5. Library paths.
    auto& values = root_values();
    values.lib_path = std::filesystem::weakly_canonical(std::filesystem::absolute(library_directory()));
    values.cfg_path = values.lib_path.parent_path() / "configs";

    // 6. Model availability.
    values.internal = robots->humanoid.has("quilo_rc1");

    // 7. The components that load with the library, in their dependency order.
    std::vector<StartUpLoad> loads = registered_loads();
    std::stable_sort(loads.begin(), loads.end(),
                     [](const StartUpLoad& a, const StartUpLoad& b) { return a.stage < b.stage; });
    for (const StartUpLoad& entry : loads) entry.load();
}

// The root values once start-up has set them.
const RootValues& started_values() {
    ensure_started();
    return root_values();
}

}  // namespace

void ensure_started() {
    if (g_started.load(std::memory_order_acquire)) return;
    std::lock_guard<std::recursive_mutex> lock(start_mutex());
    if (g_started.load(std::memory_order_relaxed) || g_in_progress) return;
    g_in_progress = true;
    {
        ScopeGuard end_progress([] { g_in_progress = false; });
        run_start_up();
    }
    g_started.store(true, std::memory_order_release);
}

const std::filesystem::path& LIB_PATH() { return started_values().lib_path; }

const std::filesystem::path& CFG_PATH() { return started_values().cfg_path; }

bool is_internal_version() { return started_values().internal; }

namespace detail {

bool register_start_up_load(StartUpStage stage, void (*load)()) {
    std::lock_guard<std::recursive_mutex> lock(start_mutex());
    if (g_started.load(std::memory_order_relaxed) || g_in_progress) {
        load();
        return true;
    }
    registered_loads().push_back(StartUpLoad{stage, load});
    return true;
}

}  // namespace detail

}  // namespace tarvelkin

// The library root: start-up and the process-wide values it sets.
//
// Start-up runs once per process, before the first operation of any public entry point: it
// configures the logger and the array print format, computes LIB_PATH and CFG_PATH, decides which
// robot models are offered, and loads the components that registered to load with the library.
// It is pulled, not pushed: the few holders every operation passes through (these root values, the
// robot model record, the IK and trajectory registries, the configuration records' robot files, the
// manager, the viewer) call `ensure_started()`, so what reaches them runs after start-up.
#pragma once

#include <filesystem>

namespace tarvelkin {

// Runs start-up the first time; afterwards returns at once. A concurrent first call waits for the
// one in progress; a call made by start-up itself (a component loaded during step 7) returns at
// once, as the component loading order already guarantees what it needs.
void ensure_started();

// The library's own directory `tarvelkin/` (the source folder when running from the build tree, the
// installed headers' folder for an installed copy), absolute, symlinks resolved as far as it exists.
const std::filesystem::path& LIB_PATH();
// The directory "configs" beside LIB_PATH (not checked for existence).
const std::filesystem::path& CFG_PATH();
// Whether the robot-description package offers the quilo_rc1 model (then quilo-rc1 and quilo-rc2
// are offered as robot types).
bool is_internal_version();

namespace detail {

// The components that load with the library, in their loading order: the configuration package
// reads the model-availability flag, and the planning package's report follows its line.
enum class StartUpStage { configuration_package, planning_package };

// Called from a component's own unit while the library loads, so that the root needs to know no
// component above it. Start-up runs the registered loads, in stage order, after its own settings;
// a load registered once start-up is under way or over runs at once. Returns true, for the
// registering unit's static flag.
bool register_start_up_load(StartUpStage stage, void (*load)());

}  // namespace detail
}  // namespace tarvelkin

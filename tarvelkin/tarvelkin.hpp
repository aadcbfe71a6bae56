// The library root: start-up and the process-wide values it sets.
//
// Start-up runs once per process, before the first operation of any public entry point
// (every entry calls `ensure_started()`): it configures the logger and the array print format,
// computes LIB_PATH and CFG_PATH, decides which robot models are offered, and loads the
// configuration package and the components that register themselves at load.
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

}  // namespace tarvelkin

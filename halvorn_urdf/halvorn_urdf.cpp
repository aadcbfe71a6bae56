/*
 * Locates the robot-description directory tree and indexes the models in it. root() takes the
 * directory from the environment or works it out from where this code was loaded, and robots()
 * builds one Humanoid from robots/humanoid beneath it. The constructor scans the disk once into a
 * map, which the lookups then read, so directories added later are not seen.
 */
#include "halvorn_urdf/halvorn_urdf.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>

namespace halvorn_urdf {

namespace fs = std::filesystem;

Humanoid::Humanoid(fs::path directory) : directory_(std::move(directory)) {
    std::error_code ec;
    if (!fs::is_directory(directory_, ec))
        throw std::runtime_error("halvorn_urdf: the package has no robots.humanoid table (" + directory_.string() +
                                 " is not a directory)");
    for (const auto& item : fs::directory_iterator(directory_)) {
        if (!item.is_directory()) continue;
        ModelEntry entry;
        entry.name = item.path().filename().string();
        entry.quilo.urdf = item.path() / "quilo.urdf";
        entry.quilo.collision_spheres_urdf = item.path() / "quilo.collision_spheres.urdf";
        entry.quilo.srdf = item.path() / "quilo.srdf";
        // The key is copied before the entry is moved from, because a pair initialises its first
        // member before its second.
        entries_.emplace(entry.name, std::move(entry));
    }
}

bool Humanoid::has(const std::string& entry) const { return entries_.count(entry) != 0; }

const ModelEntry& Humanoid::at(const std::string& entry) const {
    auto it = entries_.find(entry);
    if (it == entries_.end())
        throw std::out_of_range("halvorn_urdf: robots.humanoid has no entry '" + entry + "'");
    return it->second;
}

std::vector<std::string> Humanoid::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

namespace {

// The file (shared library or program) this accessor was loaded from.
fs::path own_module() {
    Dl_info info{};
    // The address of root() identifies the module that holds it. An empty result means the lookup
    // failed, and root() then uses the default folder.
    if (dladdr(reinterpret_cast<const void*>(&root), &info) == 0 || !info.dli_fname) return {};
    std::error_code ec;
    const fs::path path = fs::weakly_canonical(fs::absolute(info.dli_fname), ec);
    return ec ? fs::path(info.dli_fname) : path;
}

bool is_within(const fs::path& path, const fs::path& directory) {
    // Compares whole path components, so /a/build contains /a/build/lib but not /a/build2/lib,
    // which a plain string prefix test would accept.
    const auto mismatch = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return mismatch.first == directory.end();
}

}  // namespace

fs::path root() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("HALVORN_URDF_ROOT"); env && *env) return fs::path(env);
    const fs::path module = own_module();
    // The source folder serves code running from the build tree only; an installed copy finds its
    // data where the install put it, relative to its own library.
    if (module.empty() || is_within(module, fs::weakly_canonical(HALVORN_URDF_BUILD_DIR)))
        return fs::path(HALVORN_URDF_DEFAULT_ROOT);
    return (module.parent_path() / HALVORN_URDF_INSTALLED_ROOT).lexically_normal();
}

const Robots& robots() {
    // If the constructor throws, the static stays uninitialised and the next call tries again.
    static const Robots instance{Humanoid(root() / "robots" / "humanoid")};
    return instance;
}

}  // namespace halvorn_urdf

// Accessor of the quilo robot-description data package.
//
// The package is a directory tree: <root>/robots/humanoid/<entry>/ holds one robot model
// (quilo_1, quilo_rc1, quilo_rc2) with quilo.urdf, quilo.collision_spheres.urdf, quilo.srdf and
// the meshes they name. The root is $HALVORN_URDF_ROOT when set; else, for code running from the
// build tree, this source folder, and for an installed copy the data directory installed beside
// the library that holds this accessor.
// An entry exists when its directory does; the file paths are given whether or not the files exist.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvorn_urdf {

// The files of one robot model ("quilo").
struct RobotFiles {
    std::filesystem::path urdf;                    // plain collision shapes
    std::filesystem::path collision_spheres_urdf;  // collision spheres
    std::filesystem::path srdf;                    // disabled collision pairs
};

struct ModelEntry {
    std::string name;
    RobotFiles quilo;
};

// robots.humanoid: the robot models this package offers.
class Humanoid {
public:
    explicit Humanoid(std::filesystem::path directory);
    bool has(const std::string& entry) const;
    // Throws std::out_of_range naming the entry when the package does not offer it.
    const ModelEntry& at(const std::string& entry) const;
    std::vector<std::string> names() const;
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    std::map<std::string, ModelEntry> entries_;
};

struct Robots {
    Humanoid humanoid;
};

// The package root in use: $HALVORN_URDF_ROOT, else the source folder (build tree) or the
// installed data directory (installed copy).
std::filesystem::path root();

// Reads the package on first use. Throws std::runtime_error when robots/humanoid is missing.
const Robots& robots();

}  // namespace halvorn_urdf

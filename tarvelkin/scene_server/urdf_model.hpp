// A URDF model for display: links in file order with their visual and collision geometry (meshes
// read with assimp into triangle lists), the actuated joints with their limits in file order, a
// configuration, and link transforms relative to the root link through our own kinematics.
//
// Not synchronised: one thread at a time (the viewer serialises its users).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"

namespace tarvelkin::scene_server {

struct TriangleMesh {
    std::vector<Eigen::Vector3f> vertices;
    std::vector<std::array<std::uint32_t, 3>> triangles;
};

struct UrdfGeometry {
    enum class Type { Box, Cylinder, Sphere, Mesh };
    Type type = Type::Box;
    Eigen::Vector3d size = Eigen::Vector3d::Zero();  // box edge lengths
    double radius = 0.0;                             // cylinder, sphere
    double length = 0.0;                             // cylinder, along local z
    std::filesystem::path mesh_path;                 // resolved and checked at load
    std::shared_ptr<const TriangleMesh> mesh;        // scaled; absent when meshes were not loaded
};

struct UrdfVisual {
    kinematics::SE3 origin;                  // in the link frame
    UrdfGeometry geometry;
    std::optional<Eigen::Vector4d> rgba;     // 0..1
};

struct UrdfLink {
    std::string name;
    std::vector<UrdfVisual> visuals;
    std::vector<UrdfVisual> collisions;
};

struct UrdfJoint {
    std::string name;
    std::optional<double> lower;  // absent for continuous joints
    std::optional<double> upper;
};

struct UrdfLoadOptions {
    bool load_meshes = true;            // read visual meshes
    bool build_scene_graph = true;      // kept for the caller's record; transforms are always available
    bool load_collision_meshes = false; // read collision meshes
};

class UrdfModel {
public:
    // FileNotFoundError for a missing URDF or mesh file; InvalidArgumentError for a malformed URDF or
    // an unreadable mesh.
    static std::shared_ptr<UrdfModel> load(const std::filesystem::path& urdf_path, const UrdfLoadOptions& options = {});

    const OrderedMap<std::string, UrdfLink>& link_map() const { return links_; }
    const std::vector<UrdfJoint>& actuated_joints() const { return joints_; }
    const std::string& base_link() const { return base_link_; }
    const kinematics::Model& model() const { return model_; }

    // Joints named in the map take its values; the others keep theirs; names that are not actuated
    // joints of the model are ignored. InvalidArgumentError (nothing changed) for a non-finite value.
    void update_cfg(const JointMap& cfg);
    // One value per actuated joint, in actuated order. InvalidArgumentError for another length or a
    // non-finite value (nothing changed).
    void update_cfg(const Eigen::Ref<const Eigen::VectorXd>& cfg);
    Eigen::VectorXd cfg() const;

    // 4x4 transform of a link (or joint) frame relative to the root link. KeyError for an unknown name.
    Eigen::Matrix4d get_transform(const std::string& frame_to) const;
    // The same as a rigid transform, for every link in link-map order.
    const std::vector<kinematics::SE3>& link_transforms() const;

private:
    UrdfModel() = default;
    void refresh() const;

    kinematics::Model model_;
    OrderedMap<std::string, UrdfLink> links_;
    std::vector<UrdfJoint> joints_;
    std::vector<int> joint_q_index_;  // actuated joint -> configuration index
    std::vector<int> link_frame_;     // link-map position -> frame id
    std::string base_link_;
    Eigen::VectorXd q_;
    mutable kinematics::Data data_;
    mutable std::vector<kinematics::SE3> link_transforms_;
    mutable bool dirty_ = true;
};

}  // namespace tarvelkin::scene_server

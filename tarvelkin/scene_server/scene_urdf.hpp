// Shows a URDF model in a scene server: one group node per link (posed in the world), with the
// link's visual and, when asked, collision geometry under it; meshes are served as registered
// assets. Posing the robot sets the shared model's configuration too.
//
// Not synchronised: one thread at a time (the viewer serialises its users).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/scene_server/scene_server.hpp"
#include "tarvelkin/scene_server/urdf_model.hpp"

namespace tarvelkin::scene_server {

using JointLimits = std::pair<std::optional<double>, std::optional<double>>;

struct SceneUrdfOptions {
    std::string root_node_name = "/robot";
    bool load_meshes = true;             // show visual geometry
    bool load_collision_meshes = false;  // show collision geometry
    std::optional<std::array<double, 4>> collision_mesh_color;  // RGBA 0..1 for every collision shape
};

class SceneUrdf {
public:
    SceneUrdf(SceneServer& server, std::shared_ptr<UrdfModel> urdf, SceneUrdfOptions options = {});

    // Actuated joint name -> (lower, upper), in the model's actuated order; a bound may be absent.
    OrderedMap<std::string, JointLimits> get_actuated_joint_limits() const;
    std::vector<std::string> get_actuated_joint_names() const;
    // One value per actuated joint; moves every link node in one message. InvalidArgumentError for
    // another length or a non-finite value, with nothing changed.
    void update_cfg(const Eigen::Ref<const Eigen::VectorXd>& configuration);
    // Node name of a link's group.
    std::string link_node_name(const std::string& link) const { return options_.root_node_name + "/" + link; }
    void remove();

private:
    void add_geometry(const std::string& node, const UrdfVisual& visual, Rgb color, double opacity);
    void push_poses();

    SceneServer& server_;
    std::shared_ptr<UrdfModel> urdf_;
    SceneUrdfOptions options_;
    std::vector<std::pair<std::string, Pose>> poses_;  // reused for every update
};

}  // namespace tarvelkin::scene_server

/*
 * Mirrors a loaded URDF model into a scene server as a flat set of link groups under one root. The
 * constructor registers the root and the link groups and hands each shape to add_geometry, which
 * picks the matching server primitive. After that only the link groups move: update_cfg sets the
 * model's configuration, and push_poses copies the resulting transforms into poses_ and sends
 * them. Entry i of the model's link map, transform i and poses_[i] belong to the same link, so
 * their orders must agree.
 */
#include "tarvelkin/scene_server/scene_urdf.hpp"

#include <Eigen/Geometry>
#include <atomic>
#include <cmath>
#include <fmt/format.h>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::scene_server {

namespace {

// Eigen stores quaternion coefficients as x, y, z, w while Pose wants w first, so the parts are
// picked by name; no rotation gives (1, 0, 0, 0).
Pose to_pose(const kinematics::SE3& M) {
    const Eigen::Quaterniond q(M.rotation);
    Pose p;
    p.wxyz = Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
    p.position = M.translation;
    return p;
}

// Out-of-range input is clamped first, so 1.2 gives 255; 0.5 becomes 127.5, which lround takes to
// 128.
int channel(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Shared by all instances in the process, so two robots never use the same mesh path; atomic
// because they may be built on different threads.
std::atomic<unsigned> next_mesh_asset{0};

}  // namespace

SceneUrdf::SceneUrdf(SceneServer& server, std::shared_ptr<UrdfModel> urdf, SceneUrdfOptions options)
    : server_(server), urdf_(std::move(urdf)), options_(std::move(options)) {
    if (!urdf_) throw InvalidArgumentError("The scene adapter needs a loaded URDF model");
    server_.add_group(options_.root_node_name);
    const auto& transforms = urdf_->link_transforms();
    std::size_t i = 0;
    for (const auto& [name, link] : urdf_->link_map()) {
        const std::string node = link_node_name(name);
        // The groups start at the model's current transforms. The default Pose stored next is
        // never sent, since push_poses overwrites every entry first.
        server_.add_group(node, to_pose(transforms[i++]));
        poses_.emplace_back(node, Pose{});
        if (options_.load_meshes) {
            for (std::size_t k = 0; k < link.visuals.size(); ++k) {
                const UrdfVisual& v = link.visuals[k];
                Rgb color{200, 200, 200};
                double opacity = 1.0;
                if (v.rgba) {
                    color = {channel((*v.rgba)[0]), channel((*v.rgba)[1]), channel((*v.rgba)[2])};
                    opacity = std::clamp((*v.rgba)[3], 0.0, 1.0);
                }
                // k is the position in the link's list, so a mesh that is not loaded leaves a gap
                // in the numbering.
                add_geometry(fmt::format("{}/visual_{}", node, k), v, color, opacity);
            }
        }
        if (options_.load_collision_meshes) {
            Rgb color{255, 0, 0};
            double opacity = 0.5;
            if (options_.collision_mesh_color) {
                const auto& c = *options_.collision_mesh_color;
                color = {channel(c[0]), channel(c[1]), channel(c[2])};
                opacity = std::clamp(c[3], 0.0, 1.0);
            }
            for (std::size_t k = 0; k < link.collisions.size(); ++k) {
                add_geometry(fmt::format("{}/collision_{}", node, k), link.collisions[k], color, opacity);
            }
        }
    }
}

void SceneUrdf::add_geometry(const std::string& node, const UrdfVisual& visual, Rgb color, double opacity) {
    const Pose pose = to_pose(visual.origin);
    const UrdfGeometry& g = visual.geometry;
    switch (g.type) {
        case UrdfGeometry::Type::Box:
            server_.add_box(node, BoxOptions{.dimensions = g.size, .position = pose.position, .wxyz = pose.wxyz, .color = color, .opacity = opacity});
            break;
        case UrdfGeometry::Type::Cylinder:
            server_.add_cylinder(node, CylinderOptions{.radius = g.radius, .length = g.length, .pose = pose, .color = color, .opacity = opacity});
            break;
        case UrdfGeometry::Type::Sphere:
            server_.add_sphere(node, SphereOptions{.radius = g.radius, .pose = pose, .color = color, .opacity = opacity});
            break;
        case UrdfGeometry::Type::Mesh: {
            if (!g.mesh) break;  // not loaded
            const std::string asset = fmt::format("/assets/mesh_{}.bin", next_mesh_asset++);
            // The asset is registered before the node that names its path, so a browser told of
            // the node can already fetch it.
            server_.add_asset(asset, "application/octet-stream", encode_triangle_mesh(g.mesh->vertices, g.mesh->triangles));
            server_.add_mesh(node, MeshOptions{.asset = asset, .pose = pose, .color = color, .opacity = opacity});
            break;
        }
    }
}

OrderedMap<std::string, JointLimits> SceneUrdf::get_actuated_joint_limits() const {
    OrderedMap<std::string, JointLimits> out;
    for (const auto& joint : urdf_->actuated_joints()) out.insert_or_assign(joint.name, JointLimits{joint.lower, joint.upper});
    return out;
}

std::vector<std::string> SceneUrdf::get_actuated_joint_names() const {
    std::vector<std::string> out;
    for (const auto& joint : urdf_->actuated_joints()) out.push_back(joint.name);
    return out;
}

void SceneUrdf::update_cfg(const Eigen::Ref<const Eigen::VectorXd>& configuration) {
    // If the model rejects the configuration, the exception skips push_poses and the browsers keep
    // the previous poses.
    urdf_->update_cfg(configuration);
    push_poses();
}

void SceneUrdf::push_poses() {
    const auto& transforms = urdf_->link_transforms();
    for (std::size_t i = 0; i < poses_.size(); ++i) poses_[i].second = to_pose(transforms[i]);
    server_.set_poses(poses_);
}

void SceneUrdf::remove() { server_.remove_node(options_.root_node_name); }

}  // namespace tarvelkin::scene_server

/*
 * Builds a displayable robot from a URDF file and answers where its links are for a given
 * configuration. Loading goes through the file twice: the urdf parser supplies links, geometry and
 * materials, while a plain XML pass supplies the order of links and joints. Kinematics supplies
 * frame ids and configuration indices, kept in vectors parallel to the links and joints. Changing
 * the configuration only marks the transforms stale; the next query recomputes them, so several
 * updates in a row cost one forward-kinematics pass.
 */
#include "tarvelkin/scene_server/urdf_model.hpp"

#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <tinyxml2.h>

#include <Eigen/Geometry>
#include <assimp/Importer.hpp>
#include <cmath>
#include <console_bridge/console.h>
#include <fstream>
#include <map>
#include <sstream>
#include <urdf_parser/urdf_parser.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace tarvelkin::scene_server {

namespace {

namespace fs = std::filesystem;

// Eigen's quaternion constructor takes w first. Normalising keeps the matrix a pure rotation when
// the parsed components are slightly off unit length.
kinematics::SE3 to_se3(const urdf::Pose& pose) {
    kinematics::SE3 M;
    M.rotation = Eigen::Quaterniond(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z).normalized().toRotationMatrix();
    M.translation = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return M;
}

// "package://<pkg>/<rest>" looks in <dir>/<pkg>/<rest>, then <dir>/<rest>; "file://<path>" and plain
// paths are taken as they are, relative ones against <dir>. The result is canonical: what is served
// later is exactly this file, decided now.
fs::path resolve_mesh(const std::string& filename, const fs::path& dir) {
    const std::string package_prefix = "package://";
    const std::string file_prefix = "file://";
    std::vector<fs::path> candidates;
    if (filename.rfind(package_prefix, 0) == 0) {
        const std::string rest = filename.substr(package_prefix.size());
        candidates.push_back(dir / rest);
        if (const auto slash = rest.find('/'); slash != std::string::npos) candidates.push_back(dir / rest.substr(slash + 1));
    } else {
        const fs::path path = filename.rfind(file_prefix, 0) == 0 ? fs::path(filename.substr(file_prefix.size())) : fs::path(filename);
        candidates.push_back(path.is_absolute() ? path : dir / path);
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as not found and the next
        // candidate gets its turn, instead of a filesystem exception ending the search.
        if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec);
    }
    // Both branches above push at least one candidate, so front() is valid. The message names the
    // first place tried, even when there were two.
    throw FileNotFoundError("File not found: " + candidates.front().string());
}

// Flattens the whole assimp node tree into one vertex list and one triangle list. The importer
// owns the scene and frees it on return, so everything kept is copied out.
std::shared_ptr<const TriangleMesh> read_mesh(const fs::path& path, const Eigen::Vector3d& scale, const std::string& link) {
    Assimp::Importer importer;
    // Triangulation splits larger polygons, and sorting by primitive type puts points and lines
    // into parts of their own, which the walk below then skips face by face.
    const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    if (scene == nullptr || scene->mRootNode == nullptr) {
        throw InvalidArgumentError("cannot read the mesh '" + path.string() + "' of link '" + link + "': " + importer.GetErrorString());
    }
    auto mesh = std::make_shared<TriangleMesh>();
    struct Walker {
        const aiScene& scene;
        const Eigen::Vector3d& scale;
        TriangleMesh& out;
        // Depth first, carrying the accumulated transform down. A mesh referenced by two nodes is
        // appended twice, once under each node's transform.
        void walk(const aiNode& node, const aiMatrix4x4& parent) {
            const aiMatrix4x4 transform = parent * node.mTransformation;
            for (unsigned m = 0; m < node.mNumMeshes; ++m) {
                const aiMesh& part = *scene.mMeshes[node.mMeshes[m]];
                // Face indices count from zero within their part, so they are shifted by the
                // vertices already stored: after a part of 8 vertices, face {0, 1, 2} of the next
                // one becomes {8, 9, 10}. This must be taken before the part's own vertices are
                // appended.
                const auto base = static_cast<std::uint32_t>(out.vertices.size());
                for (unsigned v = 0; v < part.mNumVertices; ++v) {
                    // The node transform comes first and the URDF scale second, so the scale acts
                    // along the axes of the mesh file's root, not those of a rotated node.
                    const aiVector3D p = transform * part.mVertices[v];
                    out.vertices.emplace_back(static_cast<float>(scale.x() * p.x), static_cast<float>(scale.y() * p.y),
                                              static_cast<float>(scale.z() * p.z));
                }
                for (unsigned f = 0; f < part.mNumFaces; ++f) {
                    const aiFace& face = part.mFaces[f];
                    // Points and lines survive triangulation with one or two indices. Their
                    // vertices stay in the list unused, which keeps the offsets of later parts
                    // right.
                    if (face.mNumIndices != 3) continue;
                    out.triangles.push_back({base + face.mIndices[0], base + face.mIndices[1], base + face.mIndices[2]});
                }
            }
            for (unsigned c = 0; c < node.mNumChildren; ++c) walk(*node.mChildren[c], transform);
        }
    };
    Walker{*scene, scale, *mesh}.walk(*scene->mRootNode, aiMatrix4x4());
    if (mesh->triangles.empty()) throw InvalidArgumentError("the mesh '" + path.string() + "' of link '" + link + "' has no triangles");
    return mesh;
}

// Copies only the fields that belong to the shape; the others keep their defaults. The casts rely
// on the type tag matching the parser's concrete class.
UrdfGeometry to_geometry(const urdf::Geometry& geometry, const std::string& link, const fs::path& dir, bool read) {
    UrdfGeometry g;
    switch (geometry.type) {
        case urdf::Geometry::SPHERE:
            g.type = UrdfGeometry::Type::Sphere;
            g.radius = static_cast<const urdf::Sphere&>(geometry).radius;
            break;
        case urdf::Geometry::BOX: {
            const auto& dim = static_cast<const urdf::Box&>(geometry).dim;
            g.type = UrdfGeometry::Type::Box;
            g.size = Eigen::Vector3d(dim.x, dim.y, dim.z);
            break;
        }
        case urdf::Geometry::CYLINDER: {
            const auto& c = static_cast<const urdf::Cylinder&>(geometry);
            g.type = UrdfGeometry::Type::Cylinder;
            g.radius = c.radius;
            g.length = c.length;
            break;
        }
        case urdf::Geometry::MESH: {
            const auto& m = static_cast<const urdf::Mesh&>(geometry);
            g.type = UrdfGeometry::Type::Mesh;
            // Without reading, neither the path nor the mesh is set and the file is not looked
            // for, so a missing mesh file cannot fail the load.
            if (read) {
                g.mesh_path = resolve_mesh(m.filename, dir);
                g.mesh = read_mesh(g.mesh_path, Eigen::Vector3d(m.scale.x, m.scale.y, m.scale.z), link);
            }
            break;
        }
    }
    return g;
}

// A file that cannot be opened gives an empty string, which load() then rejects as malformed XML.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::shared_ptr<UrdfModel> UrdfModel::load(const fs::path& urdf_path, const UrdfLoadOptions& options) {
    std::error_code ec;
    if (!fs::is_regular_file(urdf_path, ec)) throw FileNotFoundError("File not found: " + urdf_path.string());
    // The constructor is private, so make_shared cannot be used. An exception further down
    // destroys the half-built model before anyone sees it.
    std::shared_ptr<UrdfModel> self(new UrdfModel());
    // Relative mesh names are resolved against the URDF's own directory, made absolute here so
    // that it does not depend on how the path was spelled.
    const fs::path dir = fs::absolute(urdf_path).parent_path();
    self->model_ = kinematics::buildModelsFromUrdf(urdf_path).first;

    const std::string xml = read_file(urdf_path);
    // The urdf parser keeps links and joints in maps sorted by name, so this second parse is what
    // gives the file order. The document must outlive the element and name pointers used in the
    // loops below.
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS || doc.FirstChildElement("robot") == nullptr) {
        throw InvalidArgumentError("Malformed URDF (" + urdf_path.string() + ")");
    }
    // The level is global to console_bridge, so it still holds after load() returns.
    console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
    const urdf::ModelInterfaceSharedPtr parsed = urdf::parseURDF(xml);
    if (!parsed || !parsed->getRoot()) throw InvalidArgumentError("Malformed URDF (" + urdf_path.string() + ")");
    self->base_link_ = parsed->getRoot()->name;

    const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
    for (const auto* e = robot->FirstChildElement("link"); e != nullptr; e = e->NextSiblingElement("link")) {
        const char* name = e->Attribute("name");
        const urdf::LinkConstSharedPtr link = name ? parsed->getLink(name) : nullptr;
        // Skipping a repeated name also keeps link_frame_ in step with links_: a second insert
        // would replace the entry while the frame list grew by one.
        if (!link || self->links_.contains(link->name)) continue;
        UrdfLink out;
        out.name = link->name;
        for (const auto& visual : link->visual_array) {
            if (!visual || !visual->geometry) continue;
            UrdfVisual v;
            v.origin = to_se3(visual->origin);
            v.geometry = to_geometry(*visual->geometry, link->name, dir, options.load_meshes);
            if (visual->material) {
                const auto& c = visual->material->color;
                // Opaque black is what the parser's colour holds by default, so it is read as "no
                // colour given" and rgba stays empty. An explicit 0 0 0 1 is treated the same way.
                if (c.r != 0.0f || c.g != 0.0f || c.b != 0.0f || c.a != 1.0f) v.rgba = Eigen::Vector4d(c.r, c.g, c.b, c.a);
            }
            out.visuals.push_back(std::move(v));
        }
        for (const auto& collision : link->collision_array) {
            if (!collision || !collision->geometry) continue;
            UrdfVisual v;
            v.origin = to_se3(collision->origin);
            v.geometry = to_geometry(*collision->geometry, link->name, dir, options.load_collision_meshes);
            out.collisions.push_back(std::move(v));
        }
        const int frame = self->model_.getFrameId(out.name, kinematics::FrameType::Body);
        // An id at or past nframes() means the name was not found. The link's geometry has been
        // read by now, so an unreadable mesh fails the load even for a link dropped here.
        if (frame >= self->model_.nframes()) continue;  // a link the kinematic tree does not reach
        // Pushed together with the insert below: position i in link_frame_ must describe the i-th
        // link of the map, since link_transforms() is given out in that order.
        self->link_frame_.push_back(frame);
        // The name moves away with the link, so the key is copied first.
        const std::string key = out.name;
        self->links_.insert_or_assign(key, std::move(out));
    }

    for (const auto* e = robot->FirstChildElement("joint"); e != nullptr; e = e->NextSiblingElement("joint")) {
        const char* name = e->Attribute("name");
        if (name == nullptr) continue;
        const int id = self->model_.getJointId(name);
        if (id >= self->model_.njoints || id == 0) continue;  // fixed joints
        UrdfJoint joint;
        joint.name = name;
        // The joint's place in the configuration vector, which need not equal its place in the
        // file. The limits are read at the same index.
        const int q = self->model_.idx_qs[static_cast<std::size_t>(id)];
        const double lo = self->model_.lowerPositionLimit(q), hi = self->model_.upperPositionLimit(q);
        // An infinite limit means unbounded and leaves the optional empty.
        if (std::isfinite(lo)) joint.lower = lo;
        if (std::isfinite(hi)) joint.upper = hi;
        self->joints_.push_back(std::move(joint));
        self->joint_q_index_.push_back(q);
    }
    // Every joint starts at zero, whatever its limits. The model is complete by now, as the
    // kinematics data is built from it; dirty_ starts true, so the first query computes the
    // transforms.
    self->q_ = Eigen::VectorXd::Zero(self->model_.nq);
    self->data_ = kinematics::Data(self->model_);
    return self;
}

void UrdfModel::update_cfg(const JointMap& cfg) {
    // The whole map is checked before anything is written, so a bad value leaves the configuration
    // untouched. A non-finite value throws even under a name that would otherwise be ignored.
    for (const auto& [name, value] : cfg) {
        if (!std::isfinite(value)) throw InvalidArgumentError("Joint " + name + " has a non-finite value");
    }
    for (std::size_t i = 0; i < joints_.size(); ++i) {
        if (const double* v = cfg.find(joints_[i].name)) q_(joint_q_index_[i]) = *v;
    }
    dirty_ = true;
}

void UrdfModel::update_cfg(const Eigen::Ref<const Eigen::VectorXd>& cfg) {
    if (cfg.size() != static_cast<Eigen::Index>(joints_.size())) {
        throw InvalidArgumentError("Expected a configuration of " + std::to_string(joints_.size()) + " actuated joints, got " +
                                   std::to_string(cfg.size()) + " values");
    }
    if (!cfg.allFinite()) throw InvalidArgumentError("The configuration has a non-finite value");
    // Input position i is the i-th actuated joint in file order; the index list sends it to its
    // slot in q_, and cfg() reads it back through the same list.
    for (std::size_t i = 0; i < joints_.size(); ++i) q_(joint_q_index_[i]) = cfg(static_cast<Eigen::Index>(i));
    dirty_ = true;
}

Eigen::VectorXd UrdfModel::cfg() const {
    Eigen::VectorXd out(static_cast<Eigen::Index>(joints_.size()));
    for (std::size_t i = 0; i < joints_.size(); ++i) out(static_cast<Eigen::Index>(i)) = q_(joint_q_index_[i]);
    return out;
}

// Runs in const methods through the mutable members, so even a query may write to the model. The
// flag is cleared last: if the kinematics throws, the next query tries again.
void UrdfModel::refresh() const {
    if (!dirty_) return;
    kinematics::framesForwardKinematics(model_, data_, q_);
    link_transforms_.resize(link_frame_.size());
    for (std::size_t i = 0; i < link_frame_.size(); ++i) link_transforms_[i] = data_.oMf[static_cast<std::size_t>(link_frame_[i])];
    dirty_ = false;
}

// The reference points at the cache, whose contents change at the first query after an update;
// copy it to keep a pose.
const std::vector<kinematics::SE3>& UrdfModel::link_transforms() const {
    refresh();
    return link_transforms_;
}

Eigen::Matrix4d UrdfModel::get_transform(const std::string& frame_to) const {
    // Body frames are tried first, so a link wins over a joint of the same name; the second lookup
    // accepts other frame types.
    int frame = model_.getFrameId(frame_to, kinematics::FrameType::Body);
    if (frame >= model_.nframes()) frame = model_.getFrameId(frame_to);
    if (frame >= model_.nframes()) throw KeyError("'" + frame_to + "'");
    refresh();
    // The root link's body frame sits at the world origin of the model.
    return data_.oMf[static_cast<std::size_t>(frame)].toHomogeneousMatrix();
}

}  // namespace tarvelkin::scene_server

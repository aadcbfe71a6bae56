/*
 * Turns URDF text into a kinematic model and a matching collision geometry model. Both public
 * entry points end in buildModels, which screens the text, has urdfdom parse it, and then lets
 * TreeBuilder walk the parsed tree from the root link. The facts gathered by the screening travel
 * along, because the walk needs them for the file order of joints and for the number of collisions
 * per link. Fixed joints add a frame but no coordinate, so whatever hangs on them is placed
 * relative to the nearest moving joint above. Meshes are loaded during the walk, and a failure at
 * any stage throws instead of returning a partial model.
 */
#include "tarvelkin/kinematics/urdf.hpp"

#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <array>
#include <assimp/Importer.hpp>
#include <cmath>
#include <console_bridge/console.h>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <urdf_parser/urdf_parser.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/scope_guard.hpp"
#include "tarvelkin/kinematics/urdf_checks.hpp"

namespace tarvelkin::kinematics {

namespace {

namespace fs = std::filesystem;

// Stands for "no limit" in the limit vectors.
constexpr double kInf = std::numeric_limits<double>::infinity();

SE3 toSE3(const urdf::Pose& pose) {
    // Eigen's constructor takes w first, unlike the x, y, z, w order in which its coefficients are
    // stored.
    const Eigen::Quaterniond q(pose.rotation.w, pose.rotation.x, pose.rotation.y, pose.rotation.z);
    SE3 M;
    // A zero rotation in the file stays an exact identity, so frames on it are copied, not multiplied.
    if (!(pose.rotation.x == 0.0 && pose.rotation.y == 0.0 && pose.rotation.z == 0.0)) {
        // toRotationMatrix() gives a proper rotation only for a unit quaternion, hence the
        // normalization.
        M.rotation = q.normalized().toRotationMatrix();
    }
    M.translation = Eigen::Vector3d(pose.position.x, pose.position.y, pose.position.z);
    return M;
}

// Mesh references: "package://<pkg>/<rest>" looks in <dir>/<pkg>/<rest>, then <dir>/<rest>;
// "file://<path>" and plain paths are taken as they are, relative ones against <dir>.
fs::path resolveMesh(const std::string& filename, const fs::path& package_dir) {
    const std::string package_prefix = "package://";
    const std::string file_prefix = "file://";
    std::vector<fs::path> candidates;
    if (filename.rfind(package_prefix, 0) == 0) {
        const std::string rest = filename.substr(package_prefix.size());
        candidates.push_back(package_dir / rest);
        const auto slash = rest.find('/');
        if (slash != std::string::npos) candidates.push_back(package_dir / rest.substr(slash + 1));
    } else {
        fs::path path = filename.rfind(file_prefix, 0) == 0 ? fs::path(filename.substr(file_prefix.size())) : fs::path(filename);
        candidates.push_back(path.is_absolute() ? path : package_dir / path);
    }
    // The first regular file wins, so the order of the candidates is their priority. The
    // error_code makes a candidate that cannot be examined count as absent, and the search goes
    // on.
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // Both branches above push at least one candidate, so front() is valid here.
    throw FileNotFoundError("File not found: " + candidates.front().string());
}

// Corners shared by several faces appear once per face in STL files (and per normal after
// assimp's joining); they are merged by exact position so the hull sees each point once.
struct MeshCollector {
    // Owned by the importer, which must outlive the collector.
    const aiScene& scene;
    Eigen::Vector3d scale;
    ConvexMesh out;
    // Scaled position to its index in out.vertices.
    std::map<std::array<double, 3>, int> index_of;

    // Returns the merged index of a point already in the mesh's root frame, adding it on first
    // sight. emplace leaves an existing entry alone, so with corners A, B, A the calls return 0,
    // 1, 0 and two vertices are stored. The scale is applied after the node transforms, thus along
    // the axes of the whole mesh.
    int vertexIndex(const aiVector3D& p) {
        const std::array<double, 3> key{scale(0) * p.x, scale(1) * p.y, scale(2) * p.z};
        const auto [it, inserted] = index_of.emplace(key, static_cast<int>(out.vertices.size()));
        if (inserted) out.vertices.emplace_back(key[0], key[1], key[2]);
        return it->second;
    }

    // Walks the node tree and accumulates transforms from the root down, so parts end up in one
    // common frame. A mesh referenced by two nodes is collected once under each node's transform.
    void collect(const aiNode& node, const aiMatrix4x4& parent_transform) {
        const aiMatrix4x4 transform = parent_transform * node.mTransformation;
        for (unsigned m = 0; m < node.mNumMeshes; ++m) {
            const aiMesh& mesh = *scene.mMeshes[node.mMeshes[m]];
            // Faces number vertices from 0 within their own aiMesh, while out.triangles refers to
            // the merged list. This table translates between the two: if local vertices 0, 1, 2
            // map to 5, 0, 7, the face (0, 1, 2) is stored as (5, 0, 7).
            std::vector<int> index(mesh.mNumVertices);
            for (unsigned v = 0; v < mesh.mNumVertices; ++v) index[v] = vertexIndex(transform * mesh.mVertices[v]);
            for (unsigned f = 0; f < mesh.mNumFaces; ++f) {
                const aiFace& face = mesh.mFaces[f];
                if (face.mNumIndices != 3) continue;  // points and lines left by triangulation
                out.triangles.emplace_back(index[face.mIndices[0]], index[face.mIndices[1]], index[face.mIndices[2]]);
            }
        }
        for (unsigned c = 0; c < node.mNumChildren; ++c) collect(*node.mChildren[c], transform);
    }
};

ConvexMesh readMesh(const fs::path& path, const Eigen::Vector3d& scale, const std::string& link_name) {
    Assimp::Importer importer;
    // Triangulation splits larger polygons, and sorting by primitive type puts points and lines
    // into meshes of their own. Their faces are skipped by the collector, but their vertices are
    // still added. The scene belongs to importer and dies with it, so the result has to hold
    // copies.
    const aiScene* scene =
        importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices | aiProcess_SortByPType);
    if (scene == nullptr || scene->mRootNode == nullptr) {
        throw InvalidArgumentError("cannot read the collision mesh '" + path.string() + "' of link '" + link_name +
                                   "': " + importer.GetErrorString());
    }
    MeshCollector collector{*scene, scale, {}, {}};
    collector.collect(*scene->mRootNode, aiMatrix4x4());
    ConvexMesh mesh = std::move(collector.out);
    if (mesh.vertices.empty()) {
        throw InvalidArgumentError("the collision mesh '" + path.string() + "' of link '" + link_name +
                                   "' has no vertices");
    }
    return mesh;
}

// The type tag decides which subclass the static_cast may name, so the two must agree in every
// case. Only the mesh case touches the file system; link_name serves the error messages.
Shape toShape(const urdf::Geometry& geometry, const std::string& link_name, const fs::path& package_dir) {
    switch (geometry.type) {
        case urdf::Geometry::SPHERE:
            return Sphere{static_cast<const urdf::Sphere&>(geometry).radius};
        case urdf::Geometry::BOX: {
            const auto& dim = static_cast<const urdf::Box&>(geometry).dim;
            return Box{Eigen::Vector3d(dim.x, dim.y, dim.z)};
        }
        case urdf::Geometry::CYLINDER: {
            const auto& cylinder = static_cast<const urdf::Cylinder&>(geometry);
            return Cylinder{cylinder.radius, cylinder.length};
        }
        case urdf::Geometry::MESH: {
            const auto& mesh = static_cast<const urdf::Mesh&>(geometry);
            const fs::path path = resolveMesh(mesh.filename, package_dir);
            return readMesh(path, Eigen::Vector3d(mesh.scale.x, mesh.scale.y, mesh.scale.z), link_name);
        }
    }
    throw InvalidArgumentError("link '" + link_name + "' has a collision geometry of an unknown kind");
}

class TreeBuilder {
public:
    TreeBuilder(const urdf::ModelInterface& urdf, const detail::UrdfFacts& facts, fs::path package_dir,
                std::string source)
        : urdf_(urdf), facts_(facts), package_dir_(std::move(package_dir)), source_(std::move(source)) {}

    // Can be used once per builder, since it moves the finished models out of the members that
    // addLink and addJoint fill.
    std::pair<Model, GeometryModel> build() {
        model_.name = urdf_.getName();
        // Frame 0 is the fixed world, carried by joint 0; the root link hangs from it with an
        // identity placement.
        model_.frames.push_back(Frame{"universe", 0, 0, SE3::Identity(), FrameType::FixedJoint});
        const urdf::LinkConstSharedPtr root = urdf_.getRoot();
        if (!root) throw InvalidArgumentError("Malformed URDF: the robot has no root link");

        // Depth first in file order, with an explicit stack: a serial chain is as deep as it has
        // joints, far deeper than the call stack allows.
        addLink(*root, 0, 0, SE3::Identity());
        while (!pending_.empty()) {
            // The entry is moved out before the pop because addJoint pushes the children of the
            // next link onto the same vector, which may reallocate it.
            const PendingJoint next = std::move(pending_.back());
            pending_.pop_back();
            addJoint(*next.joint, next.carrier, next.parent_frame, next.parent_placement);
        }

        // Every moving joint has exactly one coordinate, so positions and velocities have the same
        // size: the joint count without joint 0. The Maps below read that many entries from the
        // limit buffers and copy them into the model.
        model_.nq = model_.nv = model_.njoints - 1;
        const auto n = static_cast<Eigen::Index>(model_.nq);
        model_.lowerPositionLimit = Eigen::Map<const Eigen::VectorXd>(lower_.data(), n);
        model_.upperPositionLimit = Eigen::Map<const Eigen::VectorXd>(upper_.data(), n);
        model_.velocityLimit = Eigen::Map<const Eigen::VectorXd>(velocity_.data(), n);
        model_.effortLimit = Eigen::Map<const Eigen::VectorXd>(effort_.data(), n);
        return {std::move(model_), std::move(geometry_)};
    }

private:
    // A joint whose subtree is still to be added, with where it hangs.
    struct PendingJoint {
        // Points into the parsed URDF tree, which buildModels keeps alive until build() returns.
        const urdf::Joint* joint;
        int carrier;
        int parent_frame;
        SE3 parent_placement;
    };

    // `carrier` moves the link; `placement` is the link frame in the carrier's frame; `parent_frame`
    // is the frame the link's body frame hangs from. Its child joints are queued, first in the file
    // on top.
    void addLink(const urdf::Link& link, int carrier, int parent_frame, const SE3& placement) {
        // Taken before the push, when the frame count equals the index the new frame will get. The
        // geometries and child joints below refer to the link by it.
        const int body_frame = model_.nframes();
        model_.frames.push_back(Frame{link.name, carrier, parent_frame, placement, FrameType::Body});

        // The screening refuses what urdfdom cannot read; should it still drop a collision, the
        // file is refused rather than loaded with less geometry than it describes.
        const auto expected = facts_.collision_count.find(link.name);
        // A link absent from the table is expected to have no collisions. A collision without
        // geometry counts as unreadable, so 2 elements in the file with 1 usable one give 1 != 2
        // and a throw.
        const std::size_t in_file = expected == facts_.collision_count.end() ? 0 : expected->second;
        std::size_t readable = 0;
        for (const auto& collision : link.collision_array) readable += collision && collision->geometry ? 1 : 0;
        if (readable != in_file) {
            throw InvalidArgumentError("Malformed URDF (" + source_ + "): link '" + link.name + "' has " +
                                       std::to_string(in_file) + " <collision> elements, of which only " +
                                       std::to_string(readable) + " could be read");
        }
        for (std::size_t c = 0; c < link.collision_array.size(); ++c) {
            const urdf::Collision& collision = *link.collision_array[c];
            GeometryObject object;
            object.name = link.name + "_" + std::to_string(c);
            object.parentFrame = body_frame;
            object.parentJoint = carrier;
            // Composed with the link's placement, so the geometry is expressed in the frame of the
            // joint that moves it, even when fixed joints lie in between.
            object.placement = placement * toSE3(collision.origin);
            object.shape = toShape(*collision.geometry, link.name, package_dir_);
            geometry_.geometryObjects.push_back(std::move(object));
        }

        std::vector<urdf::JointSharedPtr> children = link.child_joints;
        // Joints without a known file position compare equal at the very end, and the stable sort
        // keeps them in the reader's order.
        std::stable_sort(children.begin(), children.end(), [&](const auto& a, const auto& b) {
            return fileIndex(a->name) < fileIndex(b->name);
        });
        // Pushed in reverse because the stack pops from the back: for children j1, j2, j3 the
        // pushes are j3, j2, j1, so j1 comes off first and its whole subtree is added before j2.
        // Joint numbers, and with them coordinate indices, follow from this order.
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            pending_.push_back(PendingJoint{it->get(), carrier, body_frame, placement});
        }
    }

    // Adds one joint and its child link. A fixed joint passes the carrier on to the child; a
    // moving one becomes the child's new carrier. addLink merely queues further joints, so the
    // call depth does not grow with the length of the chain.
    void addJoint(const urdf::Joint& joint, int carrier, int parent_frame, const SE3& parent_placement) {
        if (joint.mimic) throw InvalidArgumentError("mimic joint '" + joint.name + "' is not supported");
        const urdf::LinkConstSharedPtr child = urdf_.getLink(joint.child_link_name);
        if (!child) {
            throw InvalidArgumentError("Malformed URDF: joint '" + joint.name + "' names the missing link '" +
                                       joint.child_link_name + "'");
        }
        // Accumulates the offsets since the last moving joint. With a fixed joint at z = 0.1
        // followed by a revolute joint at z = 0.2, neither rotated, the revolute joint is placed
        // at z = 0.3 in its carrier's frame.
        const SE3 placement = parent_placement * toSE3(joint.parent_to_joint_origin_transform);

        JointType type;
        switch (joint.type) {
            case urdf::Joint::FIXED: {
                const int frame = model_.nframes();
                model_.frames.push_back(Frame{joint.name, carrier, parent_frame, placement, FrameType::FixedJoint});
                addLink(*child, carrier, frame, placement);
                return;
            }
            case urdf::Joint::REVOLUTE: type = JointType::Revolute; break;
            case urdf::Joint::CONTINUOUS: type = JointType::Continuous; break;
            case urdf::Joint::PRISMATIC: type = JointType::Prismatic; break;
            case urdf::Joint::FLOATING:
            case urdf::Joint::PLANAR:
                throw InvalidArgumentError("joint '" + joint.name + "' has more than one coordinate");
            default:
                throw InvalidArgumentError("joint '" + joint.name + "' has a type that is not supported");
        }

        Eigen::Vector3d axis(joint.axis.x, joint.axis.y, joint.axis.z);
        const double norm = axis.norm();
        // Written as a negation so that a NaN norm, for which every comparison is false, is
        // refused too. Fixed joints have returned by now, so their axis is not looked at.
        if (!(norm > 0.0) || !std::isfinite(norm)) {
            throw InvalidArgumentError("joint '" + joint.name + "' has a zero or invalid axis");
        }
        // An axis already of unit length is kept bit for bit; (0, 0, 2) becomes (0, 0, 1).
        if (norm != 1.0) axis /= norm;

        // The per-joint lists below have to grow together, as one index is used across them.
        // Coordinates start at 0 while joint 0 is the fixed base, so joint 3 owns coordinate 2. A
        // carrier is always numbered before the joints it carries, so a parent's index is smaller
        // than its child's.
        const int id = model_.njoints++;
        model_.names.push_back(joint.name);
        model_.parents.push_back(carrier);
        model_.jointTypes.push_back(type);
        model_.jointAxes.push_back(axis);
        model_.jointPlacements.push_back(placement);
        model_.idx_qs.push_back(id - 1);
        model_.idx_vs.push_back(id - 1);

        const urdf::JointLimits* limits = joint.limits.get();
        // A continuous joint turns without end, so position bounds given in the file are ignored
        // for it; its velocity and effort limits still apply.
        if (type == JointType::Continuous) {
            lower_.push_back(-kInf);
            upper_.push_back(kInf);
        } else {
            lower_.push_back(limits ? limits->lower : -kInf);
            upper_.push_back(limits ? limits->upper : kInf);
        }
        velocity_.push_back(limits ? limits->velocity : kInf);
        effort_.push_back(limits ? limits->effort : kInf);

        const int frame = model_.nframes();
        // The joint frame coincides with the moving joint itself, hence the identity, and so does
        // the child link's frame. Its parent frame is still the body frame of the link above,
        // which belongs to another carrier.
        model_.frames.push_back(Frame{joint.name, id, parent_frame, SE3::Identity(), FrameType::Joint});
        addLink(*child, id, frame, SE3::Identity());
    }

    // Position of the joint in the file; an unlisted joint gets the largest int and sorts last.
    int fileIndex(const std::string& joint_name) const {
        const auto it = facts_.joint_order.find(joint_name);
        return it == facts_.joint_order.end() ? std::numeric_limits<int>::max() : it->second;
    }

    // Both references are borrowed and must outlive the builder.
    const urdf::ModelInterface& urdf_;
    const detail::UrdfFacts& facts_;
    fs::path package_dir_;
    std::string source_;
    Model model_;
    GeometryModel geometry_;
    // One entry per moving joint in joint order, so entry i belongs to coordinate i.
    std::vector<double> lower_, upper_, velocity_, effort_;
    std::vector<PendingJoint> pending_;
};

// Keeps the reader's error messages (it prints them and returns only a null model).
class ReaderMessages : public console_bridge::OutputHandler {
public:
    void log(const std::string& text, console_bridge::LogLevel level, const char* /*filename*/, int /*line*/) override {
        if (level >= console_bridge::CONSOLE_BRIDGE_LOG_ERROR && !text.empty()) messages.push_back(text);
    }
    std::vector<std::string> messages;
};

// The reader's model, or nothing with the reader's own messages in `messages`. The reader's output
// handler and level are process-wide, so parses take turns.
urdf::ModelInterfaceSharedPtr parse_with_messages(const std::string& xml, std::vector<std::string>& messages) {
    static std::mutex reader_mutex;
    std::lock_guard<std::mutex> lock(reader_mutex);
    ReaderMessages handler;
    // Registers the address of a local object process-wide, so it has to be withdrawn before
    // handler goes out of scope.
    console_bridge::useOutputHandler(&handler);
    console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_ERROR);
    urdf::ModelInterfaceSharedPtr model;
    {
        // Runs at the end of the inner block, also when parseURDF throws, while handler still
        // exists. The log level is left at NONE, not at whatever it was before the parse.
        ScopeGuard restore_reader_output([] {
            console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_NONE);
            console_bridge::restorePreviousOutputHandler();
        });
        model = urdf::parseURDF(xml);
    }
    // Moved out after the guard has detached the handler, so nothing more can be appended to it.
    messages = std::move(handler.messages);
    return model;
}

// Shared path of both entry points; source is a phrase such as "text" that goes into the error
// messages. The screening runs first, so its errors take precedence over the reader's.
std::pair<Model, GeometryModel> buildModels(const std::string& xml, const fs::path& package_dir,
                                            const std::string& source) {
    const detail::UrdfFacts facts = detail::checkUrdf(xml, source);
    std::vector<std::string> reader_messages;
    // When the screening supplies its own text for the reader, that text is parsed in place of the
    // original.
    const urdf::ModelInterfaceSharedPtr urdf = parse_with_messages(facts.reader_xml ? *facts.reader_xml : xml, reader_messages);
    if (!urdf) {
        std::string said;
        // Joins the messages into one line: "a" and "b" become "a; b".
        for (const std::string& message : reader_messages) said += (said.empty() ? "" : "; ") + message;
        if (said.empty()) said = "it gave no reason";
        throw InvalidArgumentError("Malformed URDF (" + source + "): the URDF reader refused it: " + said);
    }
    // urdf and facts are locals that live until build() has returned, as the builder's references
    // need.
    return TreeBuilder(*urdf, facts, package_dir, source).build();
}

}  // namespace

std::pair<Model, GeometryModel> buildModelsFromUrdf(const std::filesystem::path& urdf_path,
                                                    const std::optional<std::filesystem::path>& package_dir) {
    std::error_code ec;
    // A directory or other non-regular file is reported as not found as well.
    if (!fs::is_regular_file(urdf_path, ec)) throw FileNotFoundError("File not found: " + urdf_path.string());
    // Binary mode passes the bytes on without translating line endings.
    std::ifstream in(urdf_path, std::ios::binary);
    if (!in) throw FileNotFoundError("File not found: " + urdf_path.string());
    std::ostringstream text;
    text << in.rdbuf();
    fs::path directory = urdf_path.parent_path();
    // parent_path() of a bare name such as "robot.urdf" is empty; "." makes the current directory
    // explicit.
    if (directory.empty()) directory = ".";
    return buildModels(text.str(), package_dir.value_or(directory), "file '" + urdf_path.string() + "'");
}

// Text has no directory of its own, so without package_dir relative mesh paths are resolved
// against the working directory at the time of the call.
std::pair<Model, GeometryModel> buildModelsFromUrdfString(const std::string& urdf_xml,
                                                          const std::optional<std::filesystem::path>& package_dir) {
    return buildModels(urdf_xml, package_dir.value_or(fs::current_path()), "text");
}

}  // namespace tarvelkin::kinematics

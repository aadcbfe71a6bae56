/*
 * Loads robot descriptions from fixture files and inline XML and compares the resulting kinematic
 * model and geometry model with values worked out by hand. A test passes a path or text to the
 * loader, unpacks the returned pair and checks joints, limits, frames and collision shapes;
 * further tests cover mesh lookup, error messages and a generated chain on which forward
 * kinematics is run. Joint arrays keep the universe in slot 0 while limit and configuration
 * vectors start at the first real joint, so with one coordinate per joint the two are indexed one
 * apart. The tests share no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kinematics_test_util.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace kin = tarvelkin::kinematics;
namespace fs = std::filesystem;
using kin_test::fixture;
using std::numbers::pi;

namespace {

// Copies the whole stream buffer at once, so blanks and line breaks survive. A path that cannot be
// opened yields an empty string, not an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps index order, so a single vector comparison checks both which frames exist and how they are
// numbered; the parentFrame values tested below are indices into this same order.
std::vector<std::string> frameNames(const kin::Model& model) {
    std::vector<std::string> names;
    for (const auto& f : model.frames) names.push_back(f.name);
    return names;
}

// Linear search returning the first match. The reference points into geom, so geom has to outlive
// it.
const kin::GeometryObject& geometry(const kin::GeometryModel& geom, const std::string& name) {
    for (const auto& g : geom.geometryObjects) {
        if (g.name == name) return g;
    }
    // There is no object to refer to when the name is absent, so the search throws; gtest reports
    // that as a failure of the calling test.
    throw std::runtime_error("no geometry " + name);
}

// A one-joint robot whose joint element is given.
std::string oneJointRobot(const std::string& joint) {
    // The links are fixed as a and b, so the joint text passed in has to connect those two names
    // unless a wrong link is the point of the case.
    return R"(<robot name="r"><link name="a"/><link name="b"/>)" + joint + "</robot>";
}

}  // namespace

TEST(Urdf, PlanarArmStructure) {
    const auto [model, geom] = kin::buildModelsFromUrdf(fixture("planar_arm.urdf"));
    EXPECT_EQ(model.name, "planar_arm");
    // Slot 0 is the universe, so joint1 has index 1 and joint2 index 2. In parents, joint2
    // therefore holds 1, and the universe is its own parent.
    EXPECT_EQ(model.names, (std::vector<std::string>{"universe", "joint1", "joint2"}));
    EXPECT_EQ(model.parents, (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(model.nq, 2);
    EXPECT_EQ(model.nv, 2);
    // Exact equality is fine here: the limits are decimals taken from the file with no arithmetic
    // in between.
    EXPECT_EQ(model.lowerPositionLimit, Eigen::Vector2d(-3.0, -2.5));
    EXPECT_EQ(model.upperPositionLimit, Eigen::Vector2d(3.0, 2.5));
    EXPECT_EQ(model.velocityLimit, Eigen::Vector2d(2.0, 3.0));
    EXPECT_EQ(model.effortLimit, Eigen::Vector2d(10.0, 5.0));
    EXPECT_EQ(model.jointAxes[1], Eigen::Vector3d::UnitZ());
    // A joint placement is relative to the parent joint, so joint2 sits 0.5 along x from joint1.
    EXPECT_EQ(model.jointPlacements[2].translation, Eigen::Vector3d(0.5, 0, 0));

    // Joint frames and body frames share one list, a joint's frame coming directly before that of
    // its child link. The fixed ee_joint gets a frame here although it is missing from
    // model.names.
    EXPECT_EQ(frameNames(model), (std::vector<std::string>{"universe", "base_link", "joint1", "link1", "joint2", "link2",
                                                           "ee_joint", "ee"}));
    const std::vector<kin::FrameType> types = {kin::FrameType::FixedJoint, kin::FrameType::Body, kin::FrameType::Joint,
                                               kin::FrameType::Body,       kin::FrameType::Joint, kin::FrameType::Body,
                                               kin::FrameType::FixedJoint, kin::FrameType::Body};
    // The last two frames belong to the fixed end effector and still report joint 2, the nearest
    // moving joint above them.
    const std::vector<int> parent_joints = {0, 0, 1, 1, 2, 2, 2, 2};
    // Along an unbranched arm the parent frame is the previous index; the universe at index 0
    // refers to itself.
    const std::vector<int> parent_frames = {0, 0, 1, 2, 3, 4, 5, 6};
    for (std::size_t f = 0; f < model.frames.size(); ++f) {
        EXPECT_EQ(model.frames[f].type, types[f]) << model.frames[f].name;
        EXPECT_EQ(model.frames[f].parentJoint, parent_joints[f]) << model.frames[f].name;
        EXPECT_EQ(model.frames[f].parentFrame, parent_frames[f]) << model.frames[f].name;
    }
    // Index 7 is the body frame of ee. Its placement is measured from joint 2, the moving joint
    // that carries it, and not from the fixed joint's frame.
    const kin::Frame& ee = model.frames[7];
    EXPECT_TRUE(ee.placement.isApprox(kin::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.4, 0, 0))));

    ASSERT_EQ(geom.ngeoms(), 3u);
    EXPECT_TRUE(geom.collisionPairs.empty());
    const auto& link1 = geom.geometryObjects[0];
    // Geometry names are the link name plus a counter that starts at 0 within the link.
    EXPECT_EQ(link1.name, "link1_0");
    EXPECT_EQ(link1.parentJoint, 1);
    EXPECT_EQ(link1.parentFrame, 3);
    // A URDF cylinder runs along its own z axis. The quarter turn about y lays it along the link's
    // x axis, and the offset 0.25 is half of its length 0.5, so it spans x = 0 to 0.5.
    EXPECT_TRUE(link1.placement.isApprox(kin::SE3(kin::rpyToMatrix(0, pi / 2, 0), Eigen::Vector3d(0.25, 0, 0))));
    const auto& cylinder = std::get<kin::Cylinder>(link1.shape);
    EXPECT_EQ(cylinder.radius, 0.05);
    EXPECT_EQ(cylinder.length, 0.5);
    EXPECT_EQ(std::get<kin::Box>(geom.geometryObjects[1].shape).size, Eigen::Vector3d(0.4, 0.1, 0.1));
    const auto& ee_sphere = geom.geometryObjects[2];
    EXPECT_EQ(ee_sphere.name, "ee_0");
    EXPECT_EQ(ee_sphere.parentJoint, 2);
    // Frame and joint differ on purpose: the sphere belongs to the ee body, frame 7, but moves
    // with joint 2.
    EXPECT_EQ(ee_sphere.parentFrame, 7);
    EXPECT_EQ(std::get<kin::Sphere>(ee_sphere.shape).radius, 0.04);
    EXPECT_TRUE(ee_sphere.placement.translation.isApprox(Eigen::Vector3d(0.4, 0, 0)));
}

// Covers what a plain chain cannot: sibling order, a fixed joint in the middle of the tree, joint
// types of different kinds and several shapes on one link.
TEST(Urdf, BranchingTreeFollowsTheFileDepthFirst) {
    const auto [model, geom] = kin::buildModelsFromUrdf(fixture("branching_tree.urdf"));
    // Depth first in the file's joint order; a name-sorted order would put a_left_spin second.
    EXPECT_EQ(model.names, (std::vector<std::string>{"universe", "z_torso", "camera_tilt", "a_left_spin", "right_slide"}));
    // Three joints share parent 1, z_torso; camera_tilt reaches it through the fixed mount, which
    // has no joint index of its own.
    EXPECT_EQ(model.parents, (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_EQ(frameNames(model),
              (std::vector<std::string>{"universe", "base", "z_torso", "torso", "b_sensor_mount", "sensor_plate",
                                        "camera_tilt", "camera", "a_left_spin", "left_arm", "right_slide", "right_slider"}));
    // The universe fills slot 0 with type Fixed, so the real joints' types start at index 1.
    EXPECT_EQ(model.jointTypes, (std::vector<kin::JointType>{kin::JointType::Fixed, kin::JointType::Revolute,
                                                             kin::JointType::Revolute, kin::JointType::Continuous,
                                                             kin::JointType::Prismatic}));
    // Axes are unit length; an axis along a coordinate stays exact.
    EXPECT_TRUE(model.jointAxes[2].isApprox(Eigen::Vector3d(0, 1, 1) / std::sqrt(2.0), 1e-15));
    EXPECT_EQ(model.jointAxes[3], Eigen::Vector3d::UnitX());
    EXPECT_EQ(model.jointAxes[4], -Eigen::Vector3d::UnitZ());
    // Continuous: unbounded position, velocity and effort kept.
    const double inf = std::numeric_limits<double>::infinity();
    // Coordinate 2 belongs to joint 3, a_left_spin, because limit vectors have no entry for the
    // universe.
    EXPECT_EQ(model.lowerPositionLimit(2), -inf);
    EXPECT_EQ(model.upperPositionLimit(2), inf);
    EXPECT_EQ(model.velocityLimit(2), 3.0);
    EXPECT_EQ(model.effortLimit(2), 10.0);
    EXPECT_EQ(model.lowerPositionLimit(3), 0.05);

    // The fixed mount is merged: camera_tilt hangs from z_torso with the mount's placement composed in.
    const kin::SE3 mount(kin::rpyToMatrix(0.2, -0.1, 0.4), Eigen::Vector3d(0.1, 0, 0.5));
    // Order matters in the product below: the mount's placement comes first, then the joint origin
    // expressed in the mount's frame.
    const kin::SE3 tilt_origin(kin::rpyToMatrix(0, 0.3, 0), Eigen::Vector3d(0.05, 0.02, 0));
    EXPECT_TRUE(model.jointPlacements[2].isApprox(mount * tilt_origin, 1e-12));
    // The plate shows both kinds of parent at once: the moving joint is z_torso, index 1, while
    // the frame parent stays the fixed mount, so the file's structure can still be followed.
    const kin::Frame& plate = model.frames[static_cast<std::size_t>(model.getFrameId("sensor_plate"))];
    EXPECT_EQ(plate.parentJoint, 1);
    EXPECT_EQ(plate.parentFrame, model.getFrameId("b_sensor_mount"));
    EXPECT_TRUE(plate.placement.isApprox(mount, 1e-12));

    // Collision geometry only (the torso's visual sphere is ignored), named per link.
    std::vector<std::string> geometry_names;
    for (const auto& g : geom.geometryObjects) geometry_names.push_back(g.name);
    EXPECT_EQ(geometry_names, (std::vector<std::string>{"base_0", "torso_0", "camera_0", "left_arm_0", "left_arm_1",
                                                        "right_slider_0"}));
    // Every geometry sits on its link's body frame: placement = body frame placement * collision origin.
    struct Expected {
        // Here origin is the collision origin as seen from the link, before the link's own offset
        // from its moving joint is applied.
        std::string name, link;
        kin::SE3 origin;
    };
    const std::vector<Expected> table = {
        {"base_0", "base", kin::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0.05))},
        {"torso_0", "torso", kin::SE3::Identity()},
        {"camera_0", "camera", kin::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.02, 0, 0))},
        {"left_arm_1", "left_arm", kin::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0.2))},
        {"right_slider_0", "right_slider", kin::SE3(kin::rpyToMatrix(0, 0, 0.5), Eigen::Vector3d(0, 0, -0.1))},
    };
    for (const auto& e : table) {
        const auto& g = geometry(geom, e.name);
        // The type argument asks for the link's body frame, since joint frames live in the same
        // list.
        const int body = model.getFrameId(e.link, kin::FrameType::Body);
        EXPECT_EQ(g.parentFrame, body) << e.name;
        const kin::Frame& frame = model.frames[static_cast<std::size_t>(body)];
        EXPECT_EQ(g.parentJoint, frame.parentJoint) << e.name;
        // Both placements are measured from the same moving joint, so composing the frame with the
        // collision origin gives the geometry's placement directly.
        EXPECT_TRUE(g.placement.isApprox(frame.placement * e.origin, 1e-12)) << e.name;
    }
    // The loop compares geometry with frame, which would also agree if both were wrong in the same
    // way; this ties the camera to a joint named independently.
    EXPECT_EQ(geometry(geom, "camera_0").parentJoint, model.getJointId("camera_tilt"));

    // The mesh: the tetrahedron's four corners, scaled by 2.
    const auto& mesh = std::get<kin::ConvexMesh>(geometry(geom, "right_slider_0").shape);
    // STL stores three corners per triangle, so four triangles bring twelve; a count of 4 shows
    // that shared corners were merged.
    ASSERT_EQ(mesh.vertices.size(), 4u);
    // Takes the largest value per coordinate, starting from zero. The expected 0.1 is the unscaled
    // 0.05 times the scale 2.
    Eigen::Vector3d max_corner = Eigen::Vector3d::Zero();
    for (const auto& v : mesh.vertices) max_corner = max_corner.cwiseMax(v);
    EXPECT_TRUE(max_corner.isApprox(Eigen::Vector3d(0.1, 0.1, 0.1), 1e-6));
    EXPECT_EQ(mesh.triangles.size(), 4u);
}

// Text has no location of its own, so the directory for resolving the mesh reference is passed
// along; fixture("") gives the one the file version lives in.
TEST(Urdf, StringAndFileGiveTheSameModel) {
    const auto [from_file, geom_file] = kin::buildModelsFromUrdf(fixture("branching_tree.urdf"));
    const auto [from_text, geom_text] =
        kin::buildModelsFromUrdfString(readFile(fixture("branching_tree.urdf")), fs::path(fixture("")));
    EXPECT_EQ(from_text.names, from_file.names);
    EXPECT_EQ(frameNames(from_text), frameNames(from_file));
    ASSERT_EQ(geom_text.ngeoms(), geom_file.ngeoms());
    // Starts at 1 to skip the universe. The tolerance 0.0 leaves no room for rounding differences
    // between the two routes.
    for (int j = 1; j < from_file.njoints; ++j) {
        EXPECT_TRUE(from_text.jointPlacements[static_cast<std::size_t>(j)].isApprox(
            from_file.jointPlacements[static_cast<std::size_t>(j)], 0.0));
    }
}

TEST(Urdf, MeshReferencesResolveAgainstThePackageDirectory) {
    const std::string mesh_link = R"(<robot name="m"><link name="a"><collision><geometry><mesh filename=")";
    const std::string tail = R"("/></geometry></collision></link></robot>)";
    const fs::path dir = fixture("");
    // Four spellings of the same mesh: relative, package URI, absolute path and file URI. The
    // vertex count of 4 then confirms that the tetrahedron was what got loaded.
    for (const std::string& reference : {std::string("tetra.stl"), std::string("package://kinematics/tetra.stl"),
                                         (dir / "tetra.stl").string(), "file://" + (dir / "tetra.stl").string()}) {
        const auto [model, geom] = kin::buildModelsFromUrdfString(mesh_link + reference + tail, dir);
        ASSERT_EQ(geom.ngeoms(), 1u) << reference;
        EXPECT_EQ(std::get<kin::ConvexMesh>(geom.geometryObjects[0].shape).vertices.size(), 4u) << reference;
    }
    // Elsewhere the relative reference is not found, and the message names the path looked at.
    const fs::path elsewhere = fs::temp_directory_path();
    // A try block is used because the message matters as well as the type; ADD_FAILURE is reached
    // when the load returns without throwing.
    try {
        kin::buildModelsFromUrdfString(mesh_link + "tetra.stl" + tail, elsewhere);
        ADD_FAILURE() << "no error";
    } catch (const tarvelkin::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + (elsewhere / "tetra.stl").string());
    }
    // A file that is not a mesh.
    try {
        // This file exists, so lookup succeeds and the failure has to come from reading it as a
        // mesh, hence the other exception type. The message must name both the file and the link.
        kin::buildModelsFromUrdfString(mesh_link + "planar_arm.urdf" + tail, dir);
        ADD_FAILURE() << "no error";
    } catch (const tarvelkin::InvalidArgumentError& e) {
        EXPECT_NE(std::string(e.what()).find("planar_arm.urdf"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("'a'"), std::string::npos) << e.what();
    }
}

TEST(Urdf, ErrorsAreClearAndNamed) {
    const std::string missing = fixture("no_such_robot.urdf");
    try {
        kin::buildModelsFromUrdf(missing);
        ADD_FAILURE() << "no error";
    } catch (const tarvelkin::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + missing);
    }

    // The load is stored as a callable so that it throws inside the loop's try block and not while
    // the table is being built.
    struct Case {
        std::string label;
        std::function<void()> load;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"truncated XML", [] { kin::buildModelsFromUrdf(fixture("malformed.urdf")); }, {"Malformed URDF", "malformed.urdf"}},
        {"floating joint", [] { kin::buildModelsFromUrdf(fixture("floating_joint.urdf")); },
         {"joint 'free_flyer' has more than one coordinate"}},
        {"mimic joint", [] { kin::buildModelsFromUrdf(fixture("mimic_joint.urdf")); },
         {"mimic joint 'finger_b_joint' is not supported"}},
        {"planar joint",
         [] {
             kin::buildModelsFromUrdfString(oneJointRobot(
                 R"(<joint name="slide_plane" type="planar"><parent link="a"/><child link="b"/></joint>)"));
         },
         {"joint 'slide_plane' has more than one coordinate"}},
        {"revolute without limit",
         [] {
             // A revolute joint needs its range, unlike a continuous one, so the message has to
             // point to the absent element as well as the joint.
             kin::buildModelsFromUrdfString(oneJointRobot(
                 R"(<joint name="shoulder" type="revolute"><parent link="a"/><child link="b"/><axis xyz="0 0 1"/></joint>)"));
         },
         {"'shoulder'", "<limit>"}},
        {"joint to a missing link",
         [] {
             kin::buildModelsFromUrdfString(oneJointRobot(
                 R"(<joint name="j" type="fixed"><parent link="a"/><child link="ghost"/></joint>)"));
         },
         {"Malformed URDF"}},
        {"two roots", [] { kin::buildModelsFromUrdfString(R"(<robot name="r"><link name="a"/><link name="b"/></robot>)"); },
         {"Malformed URDF"}},
        {"not a robot", [] { kin::buildModelsFromUrdfString("<scene/>"); }, {"no <robot> root element"}},
        {"zero axis",
         [] {
             kin::buildModelsFromUrdfString(oneJointRobot(
                 R"(<joint name="spin" type="continuous"><parent link="a"/><child link="b"/><axis xyz="0 0 0"/></joint>)"));
         },
         {"joint 'spin'", "axis"}},
    };
    // Any other standard exception is recorded with the case label, so one wrong error type does
    // not stop the remaining cases.
    for (const auto& c : cases) {
        try {
            c.load();
            ADD_FAILURE() << c.label << ": no error";
        } catch (const tarvelkin::InvalidArgumentError& e) {
            for (const auto& fragment : c.fragments) {
                EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << c.label << ": " << e.what();
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.label << ": unexpected error kind: " << e.what();
        }
    }
}

// A serial chain as deep as it has joints: 10,000 revolute joints about z, each 1 mm along x from
// its parent. At q = 2 pi / n on every joint the chain is a closed regular polygon, so its tip comes
// back to the origin with the identity rotation, and the link k frames lie on a circle.
TEST(Urdf, DeepSerialChainLoadsAndComputes) {
    constexpr int n = 10000;
    std::string xml = R"(<robot name="chain"><link name="l0"/>)";
    for (int k = 1; k <= n; ++k) {
        // Joint k connects link k - 1 to link k, so the first joint hangs from l0, the root
        // written before the loop.
        const std::string parent = std::string("l") + std::to_string(k - 1), child = std::string("l") + std::to_string(k);
        xml += "<link name=\"" + child + "\"/><joint name=\"j" + std::to_string(k) +
               "\" type=\"revolute\"><parent link=\"" + parent + "\"/><child link=\"" + child +
               "\"/><origin xyz=\"0.001 0 0\"/><axis xyz=\"0 0 1\"/>"
               "<limit lower=\"-1\" upper=\"1\" velocity=\"1\" effort=\"1\"/></joint>";
    }
    xml += "</robot>";
    const auto [model, geom] = kin::buildModelsFromUrdfString(xml);
    ASSERT_EQ(model.njoints, n + 1);
    // The universe and l0 make two frames, and a joint adds two more, its own and its child
    // link's: 2 * 10000 + 2 = 20002.
    EXPECT_EQ(model.nframes(), 2 * n + 2);
    // ASSERT stops at the first wrong parent, where EXPECT could print thousands of failures.
    for (int k = 1; k <= n; ++k) ASSERT_EQ(model.parents[static_cast<std::size_t>(k)], k - 1);

    // About 0.00063 rad, well inside the limits of -1 to 1; ten thousand such turns add up to one
    // full revolution.
    const double alpha = 2 * pi / n;
    kin::Data data(model);
    kin::framesForwardKinematics(model, data, Eigen::VectorXd::Constant(n, alpha));
    const kin::SE3& tip = data.oMf[static_cast<std::size_t>(model.getFrameId("l" + std::to_string(n)))];
    EXPECT_LT(tip.translation.norm(), 1e-12);
    // The bounds are not zero because rounding errors build up over 10,000 composed transforms.
    EXPECT_LT((tip.rotation - Eigen::Matrix3d::Identity()).norm(), 1e-10);
    // Joint k sits at sum_{j<k} 1 mm * (cos j alpha, sin j alpha), a corner of the polygon: on its
    // circumscribed circle, of radius 1 mm / (2 sin(alpha / 2)), centred above the first edge's middle.
    const double radius = 0.001 / (2 * std::sin(alpha / 2));
    // The first edge runs from the origin to x = 0.001, so its middle is at 0.0005. The height is
    // the distance from centre to edge, half the edge over tan(alpha / 2); the radius comes to
    // about 1.59 m.
    const Eigen::Vector3d centre(0.0005, 0.0005 / std::tan(alpha / 2), 0);
    // Samples the first corner, a quarter turn, a half turn and one position with no symmetry to
    // it.
    for (const int k : {1, 2500, 5000, 7777}) {
        const Eigen::Vector3d p = data.oMi[static_cast<std::size_t>(k)].translation;
        EXPECT_NEAR((p - centre).norm(), radius, 1e-11) << k;
    }
}

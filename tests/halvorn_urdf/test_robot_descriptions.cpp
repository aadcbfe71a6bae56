// Checks of the quilo robot descriptions shipped in halvorn_urdf: joints and limits, frames,
// mirror symmetry of the arms, collision clearance at the initial configurations, reach of the
// benchmark targets and the SRDF files.
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "halvorn_urdf/halvorn_urdf.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"
#include "tarvelkin/kinematics/se3.hpp"
#include "tarvelkin/kinematics/urdf.hpp"

namespace {

namespace kin = tarvelkin::kinematics;
using JointValues = std::map<std::string, double>;

const std::vector<std::string> kHead = {"head_j1", "head_j2", "head_j3"};
const std::vector<std::string> kTorso = {"torso_j1", "torso_j2", "torso_j3"};
// Three joints for each of three wheels. Together with 3 head, 14 arm, 22 hand and 3 torso joints
// these make the 48 names that the joint test expects.
const std::vector<std::string> kWheels = {"B_wheel_j1", "R_wheel_j1", "L_wheel_j1",
                                          "B_wheel_j2", "R_wheel_j2", "L_wheel_j2"};

// Builds the names in joint order, numbered from 1 as in the URDF: for side "L" from L_arm_j1 to
// L_arm_j7.
std::vector<std::string> armJoints(const std::string& side) {
    std::vector<std::string> out;
    for (int i = 1; i <= 7; ++i) out.push_back(side + "_arm_j" + std::to_string(i));
    return out;
}

// Eleven joints per hand: three named th and two for each of the other four prefixes. The prefix
// is the same "L" or "R" that the arm joints use.
std::vector<std::string> handJoints(const std::string& side) {
    std::vector<std::string> out;
    for (const char* j : {"th_j0", "th_j1", "th_j2", "ff_j1", "ff_j2", "mf_j1", "mf_j2", "rf_j1", "rf_j2", "lf_j1",
                          "lf_j2"})
        out.push_back(side + "_" + j);
    return out;
}

// Keeps the order of the parts and does not drop duplicates. It runs while the constants below are
// initialised, so the lists it reads must be defined above them: within one source file such
// variables are initialised in order of definition.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Locked by the motion manager of every model: head, hands, torso and base; the arms move.
const std::vector<std::string> kDefaultLocked = concat({kHead, handJoints("L"), handJoints("R"), kTorso, kWheels});
// Locked by the benchmark runner: the torso moves with the arms.
const std::vector<std::string> kBenchLocked = concat({kHead, handJoints("L"), handJoints("R"), kWheels});

// Mirror signs of the arm joints: the right arm takes sign * the left value for a mirror image.
const int kArmSign[8] = {0, -1, -1, -1, 1, -1, 1, 1};

// Arm and torso values from the left-arm values, the right arm mirrored.
JointValues armsAndTorso(const std::vector<double>& left, const std::vector<double>& torso) {
    // Needs seven arm and three torso values; the lengths are not checked. Entry 0 of kArmSign is
    // a filler, so that the index equals the joint number. A left value of 0.1 at joint 2 becomes
    // -0.1 on the right, while -0.5 at joint 4 stays -0.5.
    JointValues q;
    for (int i = 1; i <= 7; ++i) {
        q["L_arm_j" + std::to_string(i)] = left[static_cast<std::size_t>(i - 1)];
        q["R_arm_j" + std::to_string(i)] = kArmSign[i] * left[static_cast<std::size_t>(i - 1)];
    }
    for (int i = 1; i <= 3; ++i) q["torso_j" + std::to_string(i)] = torso[static_cast<std::size_t>(i - 1)];
    return q;
}

// One robot's row of test data. The entry serves as the key into the package, as the robot name
// expected inside the URDF and SRDF, and as the suffix of the test names, so it has to match in
// all three.
struct ModelCase {
    std::string entry;
    bool uses_spheres;  // the motion manager loads the collision-spheres URDF, else the plain one
    // The configuration at which the locked joints are frozen when the models are reduced, and the
    // start of the pose solver.
    JointValues initial;
    std::vector<JointValues> benchmark;  // the benchmark's configurations 0, 1, 2
    // Positions only, per end-effector frame; pose() supplies the identity orientation when the
    // reach test turns them into full targets.
    std::map<std::string, Eigen::Vector3d> targets;
};

std::vector<ModelCase> modelCases() {
    const JointValues zero = armsAndTorso({0, 0, 0, 0, 0, 0, 0}, {0, 0, 0});
    return {
        {"quilo_1",
         true,
         armsAndTorso({0.064, 0, 0, 0, 0, 0, 0}, {0, 0, 0}),
         {zero, armsAndTorso({0.2, 0.1, 0.0, -0.5, 0.0, 0.1, 0.0}, {0, 0, 0}),
          armsAndTorso({0.5, 0.3, 0.2, -1.0, 0.1, 0.2, 0.0}, {0.1, 0.0, 0.05})},
         {{"L_ee", {0.4, 0.25, 1.0}}, {"R_ee", {0.4, -0.25, 1.0}}}},
        {"quilo_rc1",
         false,
         zero,
         {zero, armsAndTorso({0.3, 0.2, 0.1, -0.6, 0.0, 0.1, 0.0}, {0, 0, 0}),
          armsAndTorso({0.6, 0.4, 0.3, -1.2, 0.2, 0.3, 0.0}, {0.15, 0.0, 0.1})},
         {{"L_ee", {0.45, 0.3, 0.95}}, {"R_ee", {0.45, -0.3, 0.95}}}},
        {"quilo_rc2",
         true,
         armsAndTorso({0.064, -0.3, 0.0, -1.556, 1.271, 0.0, 0.0}, {0, 0, 0}),
         {zero, armsAndTorso({0.25, 0.15, 0.05, -0.55, 0.0, 0.1, 0.0}, {0, 0, 0}),
          armsAndTorso({0.55, 0.35, 0.25, -1.1, 0.15, 0.25, 0.0}, {0.12, 0.0, 0.08})},
         {{"L_ee", {0.42, 0.28, 0.98}}, {"R_ee", {0.42, -0.28, 0.98}}}},
    };
}

const halvorn_urdf::RobotFiles& filesOf(const std::string& entry) {
    return halvorn_urdf::robots().humanoid.at(entry).quilo;
}

// The choice matters for collision tests, as the two descriptions of one robot carry different
// geometry. Tests meant to hold for both loop over the two files instead.
std::filesystem::path usedUrdf(const ModelCase& c) {
    return c.uses_spheres ? filesOf(c.entry).collision_spheres_urdf : filesOf(c.entry).urdf;
}

// A file that cannot be opened yields an empty string and no error. The SRDF test then fails at
// its first count, as it finds no closing tag.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The model answers an unknown name with an id that is not below njoints. This is recorded as a
// failure with the name, but it does not stop the test, and the id is returned as it is.
int jointId(const kin::Model& model, const std::string& name) {
    const int id = model.getJointId(name);
    if (id >= model.njoints) ADD_FAILURE() << "no joint " << name;
    return id;
}

// Joints without a value stay at neutral, and names the model does not have are skipped silently.
// The skip is needed: the same values serve the full model and the reduced ones, where locked
// joints no longer exist. Torso values, for instance, have no effect on a model reduced with
// kDefaultLocked.
Eigen::VectorXd configuration(const kin::Model& model, const JointValues& values) {
    Eigen::VectorXd q = kin::neutral(model);
    for (const auto& [name, v] : values) {
        const int id = model.getJointId(name);
        if (id < model.njoints) q[model.idx_qs[static_cast<std::size_t>(id)]] = v;
    }
    return q;
}

// The reduced kinematic and collision models that the system works with: `locked` frozen at
// `reference`, every pair of geometries on different joints, minus the SRDF's pairs.
struct Reduced {
    kin::Model model;
    kin::GeometryModel geom;
};

Reduced reduce(const std::filesystem::path& urdf, const std::filesystem::path& srdf,
               const std::vector<std::string>& locked, const JointValues& reference) {
    // The full model comes first because the locked joints are looked up in it by name and the
    // reference is a configuration of all its joints. Locked joints stay at the values given in
    // reference, whatever values are passed to the result later.
    auto [model, geom] = kin::buildModelsFromUrdf(urdf);
    std::vector<int> ids;
    for (const auto& name : locked) ids.push_back(jointId(model, name));
    auto [rmodel, rgeom] = kin::buildReducedModel(model, geom, ids, configuration(model, reference));
    // Pairs are created after the reduction, when links joined by a locked joint already belong to
    // the same moving joint and form no pair with each other. The SRDF's pairs are taken out last,
    // since there is nothing to remove before this call.
    rgeom.addAllCollisionPairs();
    kin::removeCollisionPairs(rmodel, rgeom, srdf);
    // Names from a structured binding are not moved implicitly, so without std::move both models
    // would be copied.
    return {std::move(rmodel), std::move(rgeom)};
}

// Turns a geometry index into the name of the link that carries it. One link may carry several
// geometries, so different indices can give the same name.
std::string linkOf(const Reduced& r, std::size_t geometry) {
    return r.model.frames[static_cast<std::size_t>(r.geom.geometryObjects[geometry].parentFrame)].name;
}

struct Closest {
    double distance = 0.0;
    std::string first, second;
};

// computeDistances returns the index of the closest pair. An index past the end means that there
// was none, and the distance is then infinity with empty names. A negative distance means that the
// two geometries overlap.
Closest closestPair(const Reduced& r, const JointValues& values) {
    kin::Data data(r.model);
    kin::GeometryData gdata(r.geom);
    const std::size_t k = kin::computeDistances(r.model, data, r.geom, gdata, configuration(r.model, values));
    if (k >= r.geom.collisionPairs.size()) return {std::numeric_limits<double>::infinity(), "", ""};
    const auto& pair = r.geom.collisionPairs[k];
    return {gdata.distanceResults[k].min_distance, linkOf(r, pair.first), linkOf(r, pair.second)};
}

// Link pairs in collision at the given joint values.
std::set<std::pair<std::string, std::string>> collidingLinks(const Reduced& r, const JointValues& values) {
    kin::Data data(r.model);
    kin::GeometryData gdata(r.geom);
    // Fills one result for each entry of collisionPairs in the same order, which is why the loop
    // below can use k for both lists.
    kin::computeCollisions(r.model, data, r.geom, gdata, configuration(r.model, values));
    std::set<std::pair<std::string, std::string>> out;
    for (std::size_t k = 0; k < r.geom.collisionPairs.size(); ++k) {
        if (!gdata.collisionResults[k].isCollision()) continue;
        std::string a = linkOf(r, r.geom.collisionPairs[k].first), b = linkOf(r, r.geom.collisionPairs[k].second);
        // Sorting the two names makes (a, b) and (b, a) one entry, and the set merges several
        // touching geometries of the same links. Callers must look a pair up in alphabetical
        // order, such as L_arm_l7 before R_arm_l7.
        if (b < a) std::swap(a, b);
        out.emplace(a, b);
    }
    return out;
}

// Asks whether the pair is checked at all, not whether it collides. The order of the names does
// not matter, and one pair of geometries between the two links is enough.
bool hasPairBetween(const Reduced& r, const std::string& link_a, const std::string& link_b) {
    for (const auto& pair : r.geom.collisionPairs) {
        const std::string a = linkOf(r, pair.first), b = linkOf(r, pair.second);
        if ((a == link_a && b == link_b) || (a == link_b && b == link_a)) return true;
    }
    return false;
}

// Damped least squares on both end-effector poses; returns the joint values reached.
JointValues solvePoses(const kin::Model& model, const JointValues& start,
                       const std::map<std::string, kin::SE3>& targets, int iterations = 300) {
    kin::Data data(model);
    Eigen::VectorXd q = configuration(model, start);
    const int m = 6 * static_cast<int>(targets.size());
    Eigen::MatrixXd J(m, model.nv);
    Eigen::VectorXd err(m);
    for (int it = 0; it < iterations; ++it) {
        int row = 0;
        for (const auto& [frame, target] : targets) {
            const int fid = model.getFrameId(frame);
            // Has to run before the pose is read: the placement in data.oMf belongs to the current
            // q only through this call, as nothing else in the loop updates it.
            J.middleRows(row, 6) = kin::computeFrameJacobian(model, data, q, fid, kin::ReferenceFrame::LOCAL_WORLD_ALIGNED);
            const kin::SE3& pose = data.oMf[static_cast<std::size_t>(fid)];
            // The logarithm gives the remaining motion in the hand's own axes, while the Jacobian
            // rows are expressed along the world axes. The two lines below rotate both halves by
            // the hand's rotation; without that, the step would point the wrong way for a turned
            // hand.
            const kin::Vector6d local = kin::log6(pose.inverse() * target);
            err.segment<3>(row) = pose.rotation * local.head<3>();
            err.segment<3>(row + 3) = pose.rotation * local.tail<3>();
            row += 6;
        }
        if (err.lpNorm<Eigen::Infinity>() < 1e-8) break;
        // The damping keeps A positive definite even when the arm is stretched out and J loses
        // rank. It scales the step along a singular value s by s² / (s² + 0.001): 0.91 of the full
        // step for s = 0.1, but only 0.09 for s = 0.01, so motion near a singularity stays small.
        const Eigen::MatrixXd A = J * J.transpose() + 1e-3 * Eigen::MatrixXd::Identity(m, m);
        const Eigen::VectorXd dq = J.transpose() * A.ldlt().solve(err);
        // Clamping in each iteration keeps the result within the limits. A target out of reach
        // therefore leaves a residual, which is not reported here; callers have to measure it on
        // the returned values.
        q = kin::integrate(model, q, dq).cwiseMax(model.lowerPositionLimit).cwiseMin(model.upperPositionLimit);
    }
    JointValues out;
    // Starts at 1 because joint 0 is the fixed root and has no value. The result holds only the
    // joints of the model passed in, so locked joints are absent from it.
    for (int j = 1; j < model.njoints; ++j) out[model.names[static_cast<std::size_t>(j)]] = q[model.idx_qs[static_cast<std::size_t>(j)]];
    return out;
}

kin::SE3 pose(const Eigen::Vector3d& p) { return kin::SE3(Eigen::Matrix3d::Identity(), p); }

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModelCase. Without it, a failing parameter would be shown as a dump of its bytes.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.entry; }

class RobotDescription : public ::testing::TestWithParam<ModelCase> {};

// ---------------------------------------------------------------------------------------------

TEST(RobotDescriptionPackage, OffersTheThreeEntriesWithAllFiles) {
    const auto& humanoid = halvorn_urdf::robots().humanoid;
    for (const std::string entry : {"quilo_1", "quilo_rc1", "quilo_rc2"}) {
        // ASSERT and not EXPECT, so that a missing entry ends the test here and is not looked up
        // on the next line.
        ASSERT_TRUE(humanoid.has(entry)) << entry;
        const auto& files = humanoid.at(entry).quilo;
        for (const auto& path : {files.urdf, files.collision_spheres_urdf, files.srdf})
            EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    }
}

TEST_P(RobotDescription, HasTheFortyEightNamedJointsWithUsableLimits) {
    const ModelCase& c = GetParam();
    const std::vector<std::string> expected =
        concat({kHead, armJoints("L"), armJoints("R"), handJoints("L"), handJoints("R"), kTorso, kWheels});
    // Both descriptions must offer the same joints and limits, since only the collision geometry
    // is meant to depend on which one is loaded.
    for (const auto& urdf : {filesOf(c.entry).urdf, filesOf(c.entry).collision_spheres_urdf}) {
        SCOPED_TRACE(urdf.string());
        const auto [model, geom] = kin::buildModelsFromUrdf(urdf);
        // The 48 named joints plus the root at index 0. That nq is 48 as well means one
        // configuration value per joint, which is what configuration() assumes when it writes a
        // single entry for each name.
        ASSERT_EQ(model.njoints, 49);
        ASSERT_EQ(model.nq, 48);
        // Skips the root. The comparison as sets ignores the order in the file, and a duplicated
        // name would make this set smaller than the expected one.
        std::set<std::string> names(model.names.begin() + 1, model.names.end());
        EXPECT_EQ(names, std::set<std::string>(expected.begin(), expected.end()));
        for (int j = 1; j < model.njoints; ++j) {
            const auto idx = static_cast<Eigen::Index>(model.idx_qs[static_cast<std::size_t>(j)]);
            const std::string& name = model.names[static_cast<std::size_t>(j)];
            EXPECT_NE(model.jointTypes[static_cast<std::size_t>(j)], kin::JointType::Continuous) << name;
            EXPECT_TRUE(std::isfinite(model.lowerPositionLimit[idx]) && std::isfinite(model.upperPositionLimit[idx]))
                << name;
            // Zero has to lie inside each joint's range with about two degrees to spare on either
            // side, because configurations here leave unnamed joints at neutral and the zero pose
            // is itself a benchmark.
            EXPECT_LT(model.lowerPositionLimit[idx], -0.035) << name;
            EXPECT_GT(model.upperPositionLimit[idx], 0.035) << name;
            EXPECT_GT(model.velocityLimit[idx], 0.0) << name;
            EXPECT_GT(model.effortLimit[idx], 0.0) << name;
        }
        for (const std::string side : {"L", "R"}) {
            for (int i = 1; i <= 7; ++i) {
                const int id = jointId(model, side + "_arm_j" + std::to_string(i));
                EXPECT_NEAR(model.velocityLimit[model.idx_qs[static_cast<std::size_t>(id)]], i <= 2 ? 3.14 : 3.84, 1e-9);
            }
        }
        // Every configuration the system starts from or benchmarks lies inside the limits.
        std::vector<JointValues> configs = c.benchmark;
        configs.push_back(c.initial);
        for (const auto& config : configs) {
            for (const auto& [name, v] : config) {
                const int id = jointId(model, name);
                const auto idx = model.idx_qs[static_cast<std::size_t>(id)];
                // The same margin around every value in use. The initial -1.556 of the fourth arm
                // joints in quilo_rc2, for example, needs a lower limit below -1.591.
                EXPECT_GT(v, model.lowerPositionLimit[idx] + 0.035) << name;
                EXPECT_LT(v, model.upperPositionLimit[idx] - 0.035) << name;
            }
        }
    }
}

TEST_P(RobotDescription, FramesAreNamedOnceAndTheBaseStandsOnTheFloor) {
    const ModelCase& c = GetParam();
    const auto [model, geom] = kin::buildModelsFromUrdf(usedUrdf(c));
    // Frames are looked up by name throughout these tests, so a name used twice would make it
    // unclear which frame an answer belongs to.
    std::map<std::string, int> seen;
    for (const auto& f : model.frames) ++seen[f.name];
    for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << "frame name used twice: " << name;
    for (const std::string f : {"L_ee", "R_ee", "head_l1", "head_l2", "head_l3", "L_mf_tip", "R_mf_tip", "base_link"})
        EXPECT_TRUE(model.existFrame(f, kin::FrameType::Body)) << f;
    // The end effectors hang from the last arm joints on fixed joints.
    for (const std::string side : {"L", "R"}) {
        // The end effector must have the seventh arm joint as its parent joint. A movable joint in
        // between would become the parent itself and fail the comparison.
        const auto& ee = model.frames[static_cast<std::size_t>(model.getFrameId(side + "_ee"))];
        EXPECT_EQ(ee.parentJoint, model.getJointId(side + "_arm_j7"));
    }
    kin::Data data(model);
    // Fills the placements of frames and joints at the neutral configuration; all the geometric
    // checks below read them from data.
    kin::framesForwardKinematics(model, data, kin::neutral(model));
    EXPECT_TRUE(data.oMf[static_cast<std::size_t>(model.getFrameId("base_link"))].isApprox(kin::SE3::Identity()));
    // Wheels touch the floor: the wheel centres lie one wheel radius above z = 0.
    for (const std::string w : {"B", "L", "R"}) {
        const int fid = model.getFrameId(w + "_wheel_l2");
        const double z = data.oMf[static_cast<std::size_t>(fid)].translation.z();
        EXPECT_GT(z, 0.03) << w;
        EXPECT_LT(z, 0.15) << w;
    }
    // A humanoid's proportions: shoulders 1.2-1.35 m high, upper arm and forearm about 0.3 m.
    auto at = [&](const std::string& joint) {
        return data.oMi[static_cast<std::size_t>(model.getJointId(joint))].translation;
    };
    EXPECT_GT(at("L_arm_j2").z(), 1.2);
    EXPECT_LT(at("L_arm_j2").z(), 1.35);
    // Distances between joint origins, so the upper arm runs from joint 2 to joint 4 and the
    // forearm from joint 4 to joint 6. Each must lie between 0.27 and 0.33 m.
    EXPECT_NEAR((at("L_arm_j2") - at("L_arm_j4")).norm(), 0.3, 0.03);
    EXPECT_NEAR((at("L_arm_j4") - at("L_arm_j6")).norm(), 0.3, 0.03);
    EXPECT_GT(at("L_arm_j2").y(), 0.15);
}

TEST_P(RobotDescription, ArmsAreMirrorImagesAndTheForwardReachIsTheIdentityPose) {
    const ModelCase& c = GetParam();
    const auto [model, geom] = kin::buildModelsFromUrdf(usedUrdf(c));
    kin::Data data(model);
    // Reflection in the plane y = 0, which separates left from right: a left point (0.4, 0.2, 1.0)
    // belongs to the right point (0.4, -0.2, 1.0).
    const Eigen::Matrix3d M = Eigen::Vector3d(1.0, -1.0, 1.0).asDiagonal();
    std::mt19937 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        JointValues q;
        for (int i = 1; i <= 7; ++i) {
            const int id = jointId(model, "L_arm_j" + std::to_string(i));
            const auto idx = model.idx_qs[static_cast<std::size_t>(id)];
            // Samples within the left joint's limits, cut to 1.5 on either side. The right values
            // are derived by sign and not drawn, since the two arms have to be exact mirror images
            // for the comparison.
            std::uniform_real_distribution<double> u(std::max(model.lowerPositionLimit[idx], -1.5),
                                                     std::min(model.upperPositionLimit[idx], 1.5));
            q["L_arm_j" + std::to_string(i)] = u(rng);
            q["R_arm_j" + std::to_string(i)] = kArmSign[i] * q["L_arm_j" + std::to_string(i)];
        }
        kin::framesForwardKinematics(model, data, configuration(model, q));
        for (const std::string link : {"L_arm_l3", "L_arm_l5", "L_ee", "L_mf_tip"}) {
            std::string right = link;
            right[0] = 'R';
            const kin::SE3& l = data.oMf[static_cast<std::size_t>(model.getFrameId(link))];
            const kin::SE3& r = data.oMf[static_cast<std::size_t>(model.getFrameId(right))];
            EXPECT_TRUE((r.translation - M * l.translation).norm() < 1e-9) << link;
            if (link == "L_ee") {
                // M stands on both sides because a reflection has determinant -1: M * R alone
                // would not be a rotation, while M * R * M is one again and describes the mirrored
                // hand.
                EXPECT_TRUE(r.rotation.isApprox(M * l.rotation * M, 1e-9));
            }
        }
    }
    // Elbows bent by a right angle, everything else at zero: the hands point forward, thumbs up.
    const JointValues reach = {{"L_arm_j4", -M_PI / 2}, {"R_arm_j4", -M_PI / 2}};
    kin::framesForwardKinematics(model, data, configuration(model, reach));
    for (const std::string ee : {"L_ee", "R_ee"}) {
        const kin::SE3& p = data.oMf[static_cast<std::size_t>(model.getFrameId(ee))];
        // This fixes the meaning of the end-effector axes: the identity orientation is the forward
        // reach. The benchmark targets rely on it, as pose() gives them exactly this orientation.
        EXPECT_TRUE(p.rotation.isApprox(Eigen::Matrix3d::Identity(), 1e-9)) << ee;
        EXPECT_GT(p.translation.x(), 0.3) << ee;
    }
}

TEST_P(RobotDescription, InitialConfigurationClearsEveryActivePair) {
    const ModelCase& c = GetParam();
    // The model the system loads, and the other description of the same robot.
    for (const auto& urdf : {filesOf(c.entry).collision_spheres_urdf, filesOf(c.entry).urdf}) {
        SCOPED_TRACE(urdf.string());
        const Reduced r = reduce(urdf, filesOf(c.entry).srdf, kDefaultLocked, c.initial);
        // 48 joints less the 34 locked ones (3 head, 22 hand, 3 torso and 6 wheel joints) leave
        // the two arms with seven each.
        EXPECT_EQ(r.model.nq, 14);
        // The lower bound guards the clearance check below, which would pass with an infinite
        // distance if no pair were left. The upper bound keeps the number of pairs to evaluate
        // limited.
        EXPECT_GT(r.geom.collisionPairs.size(), 30u);
        EXPECT_LE(r.geom.collisionPairs.size(), 300u);
        const Closest closest = closestPair(r, c.initial);
        EXPECT_GE(closest.distance, 0.02) << closest.first << " - " << closest.second;
        RecordProperty(c.entry + (urdf == usedUrdf(c) ? "_used" : "_other") + "_pairs",
                       std::to_string(r.geom.collisionPairs.size()));
        RecordProperty(c.entry + (urdf == usedUrdf(c) ? "_used" : "_other") + "_clearance",
                       std::to_string(closest.distance) + " " + closest.first + "-" + closest.second);
    }
}

TEST_P(RobotDescription, BenchmarkConfigurationsAreFreeOfCollisions) {
    const ModelCase& c = GetParam();
    // Uses the benchmark's locking because the third configuration also moves the torso. With
    // kDefaultLocked the torso values would be dropped and another posture tested.
    const Reduced r = reduce(usedUrdf(c), filesOf(c.entry).srdf, kBenchLocked, c.initial);
    ASSERT_EQ(r.model.nq, 17);
    for (std::size_t i = 0; i < c.benchmark.size(); ++i) {
        const Closest closest = closestPair(r, c.benchmark[i]);
        EXPECT_GT(closest.distance, 0.0) << "configuration " << i << ": " << closest.first << " - " << closest.second;
    }
}

TEST_P(RobotDescription, GlobalTargetsAreReachableWithTheTorso) {
    const ModelCase& c = GetParam();
    const Reduced r = reduce(usedUrdf(c), filesOf(c.entry).srdf, kBenchLocked, c.initial);
    std::map<std::string, kin::SE3> targets;
    for (const auto& [frame, p] : c.targets) targets[frame] = pose(p);
    // Starts from the initial configuration and ignores collisions, so this test shows that the
    // poses can be reached within the joint limits, not that the way or the posture is free.
    const JointValues q = solvePoses(r.model, c.initial, targets);
    kin::Data data(r.model);
    kin::framesForwardKinematics(r.model, data, configuration(r.model, q));
    for (const auto& [frame, target] : targets) {
        const kin::SE3& p = data.oMf[static_cast<std::size_t>(r.model.getFrameId(frame))];
        const double pos = (p.translation - target.translation).norm();
        // The norm of the rotation logarithm is the angle of the remaining rotation in radians, so
        // orientation has a single bound that does not depend on the axis.
        const double rot = kin::log3(p.rotation.transpose() * target.rotation).norm();
        EXPECT_LT(pos, 0.05) << frame;
        EXPECT_LT(rot, 0.05) << frame;
        RecordProperty(c.entry + "_" + frame + "_residual", std::to_string(pos) + " m " + std::to_string(rot) + " rad");
    }
}

TEST_P(RobotDescription, HandsCollideWithEachOtherAndArmsWithTheTorso) {
    const ModelCase& c = GetParam();
    const Reduced r = reduce(usedUrdf(c), filesOf(c.entry).srdf, kDefaultLocked, c.initial);
    // Guards against an SRDF that disables too much: a pair removed there would never be reported,
    // however deep the links overlap. The list covers arm against arm, arm against torso and a
    // hand against the head.
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"L_arm_l7", "R_arm_l7"}, {"L_arm_l5", "R_arm_l5"}, {"L_arm_l7", "torso_l3"}, {"R_arm_l7", "torso_l2"},
             {"L_arm_l4", "torso_l2"}, {"R_arm_l3", "torso_l3"}, {"L_arm_l7", "head_l3"}})
        EXPECT_TRUE(hasPairBetween(r, a, b)) << a << " - " << b;

    // Both hands sent to one point in front of the chest.
    const JointValues clasp = solvePoses(r.model, c.initial,
                                         {{"L_ee", pose({0.35, 0.0, 1.0})}, {"R_ee", pose({0.35, 0.0, 1.0})}});
    EXPECT_TRUE(collidingLinks(r, clasp).contains({"L_arm_l7", "R_arm_l7"}));

    // The hanging left arm swung inwards into the waist.
    JointValues inwards = c.initial;
    // Only three left-arm joints are replaced; the others keep their initial values, so the
    // starting posture differs between the models while the arm ends up against the torso in each.
    inwards["L_arm_j2"] = 0.55;
    inwards["L_arm_j4"] = 0.0;
    inwards["L_arm_j5"] = 0.0;
    const Closest closest = closestPair(r, inwards);
    EXPECT_LT(closest.distance, 0.0);
    // The torso link can be on either side of the pair. rfind with position 0 tests for a prefix,
    // so any of the torso links counts.
    EXPECT_TRUE(closest.first.rfind("torso_l", 0) == 0 || closest.second.rfind("torso_l", 0) == 0)
        << closest.first << " - " << closest.second;
}

TEST_P(RobotDescription, SrdfNamesTheRobotsLinksAndClosesOnce) {
    const ModelCase& c = GetParam();
    const std::string text = readFile(filesOf(c.entry).srdf);
    std::size_t closings = 0;
    // Counts each occurrence by searching on from one character past the last. A second closing
    // tag would mean text after the end of the robot element, for instance from two files joined
    // together.
    for (std::size_t at = text.find("</robot>"); at != std::string::npos; at = text.find("</robot>", at + 1))
        ++closings;
    EXPECT_EQ(closings, 1u);
    EXPECT_NE(text.find("<robot name=\"" + c.entry + "\">"), std::string::npos);
    EXPECT_NE(readFile(usedUrdf(c)).find("<robot name=\"" + c.entry + "\">"), std::string::npos);

    const auto [model, geom] = kin::buildModelsFromUrdf(usedUrdf(c));
    std::size_t pairs = 0;
    for (std::size_t at = text.find("<disable_collisions"); at != std::string::npos;
         at = text.find("<disable_collisions", at + 1)) {
        ++pairs;
        // Each entry is read as a self-closing element, from its tag name to the next "/>". The
        // searches below stay within that piece, so they cannot pick up an attribute of the
        // following entry.
        const std::size_t end = text.find("/>", at);
        const std::string element = text.substr(at, end - at);
        for (const std::string attr : {"link1=\"", "link2=\""}) {
            // Moves past the opening quote, and the next line takes the text up to the closing
            // one: link1="L_arm_l7" yields L_arm_l7. A misspelt link would otherwise go unnoticed,
            // as its pair would simply not be disabled.
            const std::size_t s = element.find(attr) + attr.size();
            const std::string link = element.substr(s, element.find('"', s) - s);
            EXPECT_TRUE(model.existFrame(link, kin::FrameType::Body)) << link;
        }
        EXPECT_TRUE(element.find("reason=\"Adjacent\"") != std::string::npos ||
                    element.find("reason=\"Never\"") != std::string::npos)
            << element;
    }
    EXPECT_GT(pairs, 20u);
}

// Runs each parameterised test once per model and names it after the entry. Googletest accepts
// only letters, digits and underscores there, so an entry must not contain a hyphen.
INSTANTIATE_TEST_SUITE_P(Quilo, RobotDescription, ::testing::ValuesIn(modelCases()),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return info.param.entry; });

}  // namespace

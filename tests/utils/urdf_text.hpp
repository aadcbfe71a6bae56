// A reading of the quilo URDF files that shares nothing with the library's reader: joints (origin,
// axis, limits) and collision spheres taken from the text, and link poses composed joint by joint,
// so forward kinematics and collision verdicts can be checked against the files themselves.
#pragma once

#include <Eigen/Geometry>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tarvelkin::test_support {

inline std::string quilo_file(const std::string& entry, const std::string& file) {
    return std::string(TARVELKIN_REPO_ROOT) + "/halvorn_urdf/robots/humanoid/" + entry + "/" + file;
}

// The defaults stand in for whatever a joint element leaves out: a zero offset, no rotation, and
// the x axis. An axis that is read from the text is stored at unit length.
struct UrdfJoint {
    std::string name, type, parent, child;
    Eigen::Vector3d xyz = Eigen::Vector3d::Zero(), rpy = Eigen::Vector3d::Zero(), axis = Eigen::Vector3d::UnitX();
};

// A radius left at 0 marks a collision element that held no sphere.
struct UrdfSphere {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    double radius = 0.0;
};

// A path that cannot be opened gives an empty string, from which the parsers below return empty
// results.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline Eigen::Vector3d triple(const std::string& text) {
    std::istringstream in(text);
    Eigen::Vector3d v;
    in >> v[0] >> v[1] >> v[2];
    return v;
}

// The first match in the given text wins, so callers cut the text down to start at the element
// they mean. A missing attribute and an empty one both give an empty string.
inline std::string attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    return std::regex_search(element, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : std::string();
}

inline std::vector<UrdfJoint> urdf_joints(const std::string& text) {
    std::vector<UrdfJoint> joints;
    for (std::size_t pos = 0; (pos = text.find("<joint ", pos)) != std::string::npos;) {
        const std::size_t end = text.find("</joint>", pos);
        const std::string block = text.substr(pos, end - pos);
        pos = end;
        UrdfJoint j;
        j.name = attribute(block, "name");
        j.type = attribute(block, "type");
        // Cutting from the tag makes its own link attribute the first match. A joint without a
        // parent or child tag makes substr throw std::out_of_range.
        j.parent = attribute(block.substr(block.find("<parent")), "link");
        j.child = attribute(block.substr(block.find("<child")), "link");
        if (const std::size_t o = block.find("<origin"); o != std::string::npos) {
            // Ending at the tag's '>' keeps an origin that has only rpy from picking up the xyz of
            // a later axis element.
            const std::string origin = block.substr(o, block.find('>', o) - o);
            if (const std::string xyz = attribute(origin, "xyz"); !xyz.empty()) j.xyz = triple(xyz);
            if (const std::string rpy = attribute(origin, "rpy"); !rpy.empty()) j.rpy = triple(rpy);
        }
        if (const std::size_t a = block.find("<axis"); a != std::string::npos)
            j.axis = triple(attribute(block.substr(a), "xyz")).normalized();
        joints.push_back(j);
    }
    return joints;
}

// Link name -> its collision spheres in file order (the library names them <link>_<k>).
inline std::map<std::string, std::vector<UrdfSphere>> urdf_spheres(const std::string& text) {
    std::map<std::string, std::vector<UrdfSphere>> spheres;
    for (std::size_t pos = 0; (pos = text.find("<link name=\"", pos)) != std::string::npos;) {
        const std::size_t head_end = text.find('>', pos);
        const std::string name = attribute(text.substr(pos, head_end - pos), "name");
        // A self-closing link has no closing tag of its own. Searching for one would run into the
        // next link and file that link's spheres under this name.
        if (text[head_end - 1] == '/') {
            pos = head_end;
            continue;
        }
        const std::size_t end = text.find("</link>", pos);
        const std::string body = text.substr(pos, end - pos);
        pos = end;
        for (std::size_t c = 0; (c = body.find("<collision>", c)) != std::string::npos;) {
            const std::size_t c_end = body.find("</collision>", c);
            const std::string collision = body.substr(c, c_end - c);
            c = c_end;
            UrdfSphere s;
            if (const std::string xyz = attribute(collision, "xyz"); !xyz.empty()) s.origin = triple(xyz);
            const std::size_t sphere = collision.find("<sphere");
            if (sphere != std::string::npos) s.radius = std::stod(attribute(collision.substr(sphere), "radius"));
            // Added even when the shape is not a sphere, so that positions in the vector keep
            // counting collision elements. A link without any gets no entry in the map.
            spheres[name].push_back(s);
        }
    }
    return spheres;
}

// World pose of every link for the joint values by name (a joint not named is at 0): the root
// link at the identity, each child at parent * origin(xyz, R = Rz Ry Rx) * motion about the axis.
inline std::map<std::string, Eigen::Isometry3d> compose_link_poses(const std::vector<UrdfJoint>& joints,
                                                                    const std::map<std::string, double>& q) {
    std::map<std::string, Eigen::Isometry3d> poses;
    std::map<std::string, bool> is_child;
    for (const auto& j : joints) is_child[j.child] = true;
    for (const auto& j : joints)
        if (!is_child.count(j.parent)) poses[j.parent] = Eigen::Isometry3d::Identity();
    // Joints may come in any order: each pass places the children whose parent already has a pose,
    // until a pass adds nothing. With B->C listed before A->B, the first pass places B, the second
    // C, and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& j : joints) {
            if (poses.count(j.child) || !poses.count(j.parent)) continue;
            Eigen::Isometry3d origin = Eigen::Isometry3d::Identity();
            origin.linear() = (Eigen::AngleAxisd(j.rpy[2], Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(j.rpy[1], Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(j.rpy[0], Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
            origin.translation() = j.xyz;
            const double value = q.count(j.name) ? q.at(j.name) : 0.0;
            Eigen::Isometry3d motion = Eigen::Isometry3d::Identity();
            // AngleAxisd needs a unit axis, which urdf_joints provides. Other joint types, such as
            // fixed, keep the identity motion whatever value q holds.
            if (j.type == "revolute" || j.type == "continuous") motion.linear() = Eigen::AngleAxisd(value, j.axis).toRotationMatrix();
            if (j.type == "prismatic") motion.translation() = value * j.axis;
            // The motion comes last, so the axis is read in the joint's rotated frame. With xyz
            // (1, 0, 0), a yaw of 90 degrees and a prismatic value of 0.5 along x, the child sits
            // at (1, 0.5, 0) in its parent.
            poses[j.child] = poses[j.parent] * origin * motion;
            grew = true;
        }
    }
    return poses;
}

}  // namespace tarvelkin::test_support

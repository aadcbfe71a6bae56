// Small hand-built kinematic models with collision geometry for the collision tests: a tree of
// one-coordinate joints, each carrying one link, and helpers to hang shapes on links.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/model.hpp"

namespace geom_test {

namespace kin = tarvelkin::kinematics;

struct JointSpec {
    std::string joint;
    std::string link;
    int parent = 0;  // joint id, 0 for the root link
    kin::JointType type = kin::JointType::Revolute;
    Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
    kin::SE3 placement = kin::SE3::Identity();
};

// Joints in the given order get ids 1, 2, ...; the root link "base" hangs on "universe".
inline kin::Model makeModel(const std::vector<JointSpec>& joints) {
    kin::Model model;
    model.name = "test_robot";
    model.frames.push_back({"universe", 0, 0, kin::SE3::Identity(), kin::FrameType::FixedJoint});
    model.frames.push_back({"base", 0, 0, kin::SE3::Identity(), kin::FrameType::Body});
    std::vector<int> link_frame{1};
    for (const JointSpec& spec : joints) {
        const int id = model.njoints++;
        model.names.push_back(spec.joint);
        model.parents.push_back(spec.parent);
        model.jointTypes.push_back(spec.type);
        model.jointAxes.push_back(spec.axis.normalized());
        model.jointPlacements.push_back(spec.placement);
        model.idx_qs.push_back(id - 1);
        model.idx_vs.push_back(id - 1);
        const int parent_frame = link_frame[static_cast<std::size_t>(spec.parent)];
        model.frames.push_back({spec.joint, id, parent_frame, kin::SE3::Identity(), kin::FrameType::Joint});
        model.frames.push_back({spec.link, id, model.nframes() - 1, kin::SE3::Identity(), kin::FrameType::Body});
        link_frame.push_back(model.nframes() - 1);
    }
    model.nq = model.nv = model.njoints - 1;
    model.lowerPositionLimit = Eigen::VectorXd::Constant(model.nq, -10.0);
    model.upperPositionLimit = Eigen::VectorXd::Constant(model.nq, 10.0);
    model.velocityLimit = Eigen::VectorXd::Ones(model.nq);
    model.effortLimit = Eigen::VectorXd::Ones(model.nq);
    return model;
}

// Hangs a shape on `link` (placement relative to the link, which sits at its joint's frame).
inline std::size_t addShape(kin::GeometryModel& geom_model, const kin::Model& model, const std::string& name,
                            const std::string& link, kin::Shape shape,
                            const kin::SE3& placement = kin::SE3::Identity()) {
    const int frame = model.getFrameId(link, kin::FrameType::Body);
    kin::GeometryObject object;
    object.name = name;
    object.parentFrame = frame;
    object.parentJoint = model.frames[static_cast<std::size_t>(frame)].parentJoint;
    object.placement = model.frames[static_cast<std::size_t>(frame)].placement * placement;
    object.shape = std::move(shape);
    return geom_model.addGeometryObject(std::move(object));
}

inline kin::SE3 translation(double x, double y, double z) {
    return kin::SE3(Eigen::Matrix3d::Identity(), Eigen::Vector3d(x, y, z));
}

// A slider along world x carrying link "slider"; "base" stays at the origin.
inline kin::Model sliderModel() {
    return makeModel({{"slide", "slider", 0, kin::JointType::Prismatic, Eigen::Vector3d::UnitX()}});
}

}  // namespace geom_test

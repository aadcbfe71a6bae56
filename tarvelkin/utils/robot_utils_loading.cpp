// Loading robots, reducing them and choosing their active collision pairs.
#include <set>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tarvelkin/logging/logger.hpp"
#include "tarvelkin/tarvelkin.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

namespace tarvelkin {

RobotPtr load_robot(const std::filesystem::path& urdf_path, const std::optional<std::filesystem::path>& srdf_path) {
    RobotPtr robot = RobotWrapper::from_urdf(urdf_path, urdf_path.parent_path());
    // The call rewrites the pair list inside the robot's collision model and returns data sized
    // for it. Both must change together, since check_collisions_at_state refuses data whose counts
    // differ from the pairs.
    if (srdf_path) robot->collision_data = process_collision_pairs(robot->model, robot->collision_model, srdf_path->string());
    return robot;
}

RobotPtr build_reduced_order_robot(const RobotPtr& robot, const std::vector<std::string>& joints_to_lock,
                                   const std::optional<Eigen::VectorXd>& reference_configuration) {
    // The caller gets the same shared record here, so later changes to the result also show in the
    // original.
    if (joints_to_lock.empty()) return robot;
    std::vector<JointRef> ids;
    for (const auto& name : joints_to_lock) {
        // The root passes for a joint name but cannot be locked, so it is excluded and gets the
        // same warning. If every name is skipped, a new record is still built below, with nothing
        // locked.
        if (robot->model.existJointName(name) && name != "universe")
            ids.emplace_back(robot->model.getJointId(name));
        else
            logging::log().warn("Warning: joint " + name + " does not belong to the model!");
    }
    return robot->buildReducedRobot(ids, reference_configuration);
}

kinematics::GeometryData process_collision_pairs(const kinematics::Model& model, kinematics::GeometryModel& collision_model,
                                                 const std::string& srdf_path) {
    ensure_started();
    // Work on a copy so a failed SRDF read leaves the caller's pair list (and thus its collision
    // data) consistent.
    kinematics::GeometryModel updated = collision_model;
    // The full list has to exist first, because the SRDF only takes pairs away.
    updated.addAllCollisionPairs();
    if (!srdf_path.empty()) kinematics::removeCollisionPairs(model, updated, srdf_path);
    // Only the pair list is taken from the copy, after the steps that can throw. The data is then
    // built from the updated model, so its size matches the new list.
    collision_model.collisionPairs = std::move(updated.collisionPairs);
    return kinematics::GeometryData(collision_model);
}

void print_collision_pairs(const RobotWrapper& robot) {
    const auto& pairs = robot.collision_model.collisionPairs;
    const auto& results = robot.collision_data.collisionResults;
    // The loop below indexes results by pair number, so unequal lengths would read past the end.
    if (results.size() != pairs.size())
        throw RuntimeError("Collision data does not match the collision pairs (" + std::to_string(results.size()) +
                           " results for " + std::to_string(pairs.size()) + " pairs).");
    std::set<std::pair<std::string, std::string>> colliding;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (!results[k].isCollision()) continue;
        const auto& objects = robot.collision_model.geometryObjects;
        std::string a = robot.model.frames[static_cast<std::size_t>(objects[pairs[k].first].parentFrame)].name;
        std::string b = robot.model.frames[static_cast<std::size_t>(objects[pairs[k].second].parentFrame)].name;
        // Ordering the two names makes (hand, arm) and (arm, hand) one entry, and the set also
        // merges several geometries of the same two links.
        if (b < a) std::swap(a, b);
        colliding.emplace(std::move(a), std::move(b));
    }
    auto& log = logging::log();
    // This counts the active pairs, colliding or not; the list that follows holds only the
    // colliding links.
    log.info("Number of collision pairs: " + std::to_string(pairs.size()));
    if (colliding.empty()) {
        log.info("No collision pairs found");
        return;
    }
    log.info("Unique collision pairs:");
    for (const auto& [a, b] : colliding) log.info("  " + a + " - " + b);
}

}  // namespace tarvelkin

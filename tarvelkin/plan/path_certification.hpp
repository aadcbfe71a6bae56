// Certified paths for the sampling-based planner: a path is certified segment by segment with the
// robot's segment certificate (utils/segment_certifier.hpp), and a segment that fails is replaced by
// a path planned between its two states.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/utils/robot_utils.hpp"
#include "tarvelkin/utils/segment_certifier.hpp"

namespace tarvelkin::plan {

// The certificate under the names the planner has always used for it.
using tarvelkin::SegmentCertifier;
using tarvelkin::SegmentContact;

// Finds a path between two states: the states from `from` to `to`, both included, or none.
using SegmentPlanner = std::function<std::vector<Eigen::VectorXd>(const Eigen::VectorXd& from, const Eigen::VectorXd& to)>;

// `path` (its states in order) certified segment by segment at `distance_padding`: a segment that
// passes is kept, one that fails is replaced by what `replan` finds between its two states, when
// every segment of that replacement passes in turn. Absent when a failing segment cannot be
// replaced. `repaired`, when given, receives the number of replaced segments. A path of one state
// is certified as that state.
std::optional<std::vector<Eigen::VectorXd>> certify_and_repair(RobotWrapper& robot, const SegmentCertifier& certifier,
                                                                const std::vector<Eigen::VectorXd>& path,
                                                                double distance_padding, const SegmentPlanner& replan,
                                                                int* repaired = nullptr);

}  // namespace tarvelkin::plan

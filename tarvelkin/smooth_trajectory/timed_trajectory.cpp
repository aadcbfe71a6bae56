/*
 * Decides which result keys a trajectory answers to and hands out its parts under the generator's
 * names. Both follow from whether a duration is set, so the named accessors throw KeyError on an
 * untimed result.
 */
#include "tarvelkin/smooth_trajectory/timed_trajectory.hpp"

#include <algorithm>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {

namespace {

const Eigen::MatrixXd& timed_part(const TimedTrajectory& trajectory, const Eigen::MatrixXd& part, const char* key) {
    if (!trajectory.is_time_parametrised()) throw KeyError(py::quote(key));
    return part;
}

}  // namespace

std::vector<std::string> TimedTrajectory::keys() const {
    if (is_time_parametrised()) {
        return {"method", "ts", "qs", "qds", "qdds", "duration", "positions", "velocities", "accelerations", "times"};
    }
    std::vector<std::string> out{"method", "positions"};
    // A part without rows loses its key; a result holding only positions and velocities lists
    // method, positions and velocities.
    if (velocities.rows() > 0) out.emplace_back("velocities");
    if (accelerations.rows() > 0) out.emplace_back("accelerations");
    if (times.size() > 0) out.emplace_back("times");
    return out;
}

bool TimedTrajectory::contains(const std::string& key) const {
    const auto all = keys();
    return std::find(all.begin(), all.end(), key) != all.end();
}

// Makes its own check because times is a vector: passed to timed_part, it would bind the matrix
// parameter to a converted temporary.
const Eigen::VectorXd& TimedTrajectory::ts() const {
    if (!is_time_parametrised()) throw KeyError(py::quote("ts"));
    return times;
}

const Eigen::MatrixXd& TimedTrajectory::qs() const { return timed_part(*this, positions, "qs"); }
const Eigen::MatrixXd& TimedTrajectory::qds() const { return timed_part(*this, velocities, "qds"); }
const Eigen::MatrixXd& TimedTrajectory::qdds() const { return timed_part(*this, accelerations, "qdds"); }

}  // namespace tarvelkin

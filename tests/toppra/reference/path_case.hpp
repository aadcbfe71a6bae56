// A path to be timed as the trajectory processor times it: waypoints at the path parameters
// k / (N - 1), per-joint velocity and acceleration magnitudes. Cases are stored as plain text:
//
//   case <name>
//   family <family>
//   joints <name_1> ... <name_dof>        (optional)
//   velocity_limits <v_1> ... <v_dof>
//   acceleration_limits <a_1> ... <a_dof>
//   waypoints <N> <dof>
//   <N lines of dof numbers>
//   end
//
// Lines starting with '#' are comments; a file holds any number of cases.
#pragma once

#include <string>
#include <vector>

#include "tarvelkin/core/eigen.hpp"

namespace tarvelkin::toppra::reference {

struct PathCase {
    std::string family;
    std::string name;
    std::vector<std::string> joints;
    Eigen::MatrixXd waypoints;  // N x dof
    Eigen::VectorXd velocity_limits, acceleration_limits;
    Eigen::VectorXd knots() const { return Eigen::VectorXd::LinSpaced(waypoints.rows(), 0.0, 1.0); }
};

// Throws std::runtime_error naming the file and line on malformed input.
std::vector<PathCase> read_cases(const std::string& file);
// Numbers written with 17 significant digits, so a case reads back bit for bit.
void write_cases(const std::string& file, const std::vector<PathCase>& cases, const std::string& header = "");

}  // namespace tarvelkin::toppra::reference

/*
 * Reads and writes lists of path cases as line-oriented text. The reader keeps one case under
 * construction: 'case' opens it, keyed lines fill it in any order, and 'end' checks that its sizes
 * agree before storing it. Malformed input throws with the file and the line reached. The writer
 * emits the same keys, leaving out the joints line when there are no names.
 */
#include "tests/toppra/reference/path_case.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvelkin::toppra::reference {

namespace {

Eigen::VectorXd read_numbers(std::istringstream& in) {
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    // The Map only views v, so the conversion to VectorXd copies the numbers out before v is
    // destroyed.
    return Eigen::Map<Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// Eigen stores matrices by column unless told otherwise, so a matrix row is reached by starting at
// its first element and stepping by the row count: row 1 of a 3 x 2 matrix is v[0] and v[3] from
// data() + 1. Vectors use the default stride of 1.
void write_row(std::ofstream& out, const double* v, Eigen::Index n, Eigen::Index stride = 1) {
    char buf[40];
    for (Eigen::Index j = 0; j < n; ++j) {
        std::snprintf(buf, sizeof buf, "%s%.17g", j ? " " : "", v[j * stride]);
        out << buf;
    }
}

}  // namespace

std::vector<PathCase> read_cases(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot open " + file);
    std::vector<PathCase> cases;
    std::string line;
    int lineno = 0;
    auto fail = [&](const std::string& what) {
        throw std::runtime_error(file + ":" + std::to_string(lineno) + ": " + what);
    };
    PathCase c;
    bool open = false;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "case") {
            if (open) fail("case inside a case");
            // Clears what the previous case left, above all its joints, since names are appended
            // to that list.
            c = PathCase{};
            ls >> c.name;
            open = true;
        } else if (!open) {
            fail("expected 'case'");
        } else if (key == "family") {
            ls >> c.family;
        } else if (key == "joints") {
            std::string n;
            while (ls >> n) c.joints.push_back(n);
        } else if (key == "velocity_limits") {
            c.velocity_limits = read_numbers(ls);
        } else if (key == "acceleration_limits") {
            c.acceleration_limits = read_numbers(ls);
        } else if (key == "waypoints") {
            Eigen::Index n = 0, dof = 0;
            if (!(ls >> n >> dof) || n < 2 || dof < 1) fail("bad waypoint count");
            c.waypoints.resize(n, dof);
            for (Eigen::Index k = 0; k < n; ++k) {
                // Counted before the read, so a missing row is reported at the line where it was
                // expected. Comments and blank lines are not skipped inside the block; a blank one
                // yields no numbers and fails the size check.
                ++lineno;
                if (!std::getline(in, line)) fail("missing waypoint rows");
                std::istringstream rs(line);
                const Eigen::VectorXd row = read_numbers(rs);
                if (row.size() != dof) fail("waypoint row of the wrong size");
                c.waypoints.row(k) = row.transpose();
            }
        } else if (key == "end") {
            const Eigen::Index dof = c.waypoints.cols();
            // No columns means no waypoints line was read, as a count line with dof below 1 has
            // already failed.
            if (dof == 0 || c.velocity_limits.size() != dof || c.acceleration_limits.size() != dof)
                fail("case " + c.name + " lacks waypoints or limits of its size");
            cases.push_back(c);
            open = false;
        } else {
            fail("unknown key " + key);
        }
    }
    if (open) fail("case without 'end'");
    return cases;
}

void write_cases(const std::string& file, const std::vector<PathCase>& cases, const std::string& header) {
    std::ofstream out(file);
    if (!out) throw std::runtime_error("cannot write " + file);
    // Written as given, so its lines need a leading '#' and a final newline for read_cases to skip
    // them.
    if (!header.empty()) out << header;
    for (const PathCase& c : cases) {
        out << "case " << c.name << "\nfamily " << c.family << "\n";
        if (!c.joints.empty()) {
            out << "joints";
            for (const auto& n : c.joints) out << " " << n;
            out << "\n";
        }
        out << "velocity_limits ";
        write_row(out, c.velocity_limits.data(), c.velocity_limits.size());
        out << "\nacceleration_limits ";
        write_row(out, c.acceleration_limits.data(), c.acceleration_limits.size());
        out << "\nwaypoints " << c.waypoints.rows() << " " << c.waypoints.cols() << "\n";
        for (Eigen::Index k = 0; k < c.waypoints.rows(); ++k) {
            write_row(out, c.waypoints.data() + k, c.waypoints.cols(), c.waypoints.rows());
            out << "\n";
        }
        out << "end\n";
    }
    if (!out) throw std::runtime_error("failed writing " + file);
}

}  // namespace tarvelkin::toppra::reference

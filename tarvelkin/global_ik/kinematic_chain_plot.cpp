// The debugging view of the joint-space solver: the torso and arm chains of an initial and an
// optimised set of frame placements, the targets and the shoulder triangles, drawn in 3D into an
// SVG file (orthographic view from elevation 20 and azimuth 45 degrees, equal axis scales).
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_casadi_joint_ik.hpp"

namespace tarvelkin {
namespace {

// These lists apply when the caller gives none. Their order matters: plot_chain joins the points
// in list order, so the names must run along the limb from one end to the other.
const std::vector<std::string> kDefaultTorso = {"torso_j1", "torso_j2", "torso_j3", "head_l3"};
const std::vector<std::string> kDefaultRightArm = {"R_arm_j1", "R_arm_j2", "R_arm_j3", "R_arm_j4", "R_arm_j5",
                                                   "R_arm_j6", "R_arm_j7", "R_ee",     "R_mf_tip"};
const std::vector<std::string> kDefaultLeftArm = {"L_arm_j1", "L_arm_j2", "L_arm_j3", "L_arm_j4", "L_arm_j5",
                                                  "L_arm_j6", "L_arm_j7", "L_ee",     "L_mf_tip"};

// Both lookups use at(), so an unknown kind or chain throws std::out_of_range. The kind must be
// "initial" or "optimized" and the chain "torso", "right_arm" or "left_arm"; a new chain needs an
// entry under both kinds.
std::string chain_colour(const std::string& kind, const std::string& chain) {
    static const std::map<std::string, std::map<std::string, std::string>> table = {
        {"initial", {{"torso", "orange"}, {"right_arm", "lightcoral"}, {"left_arm", "lightskyblue"}}},
        {"optimized", {{"torso", "darkred"}, {"right_arm", "darkgreen"}, {"left_arm", "darkblue"}}},
    };
    return table.at(kind).at(chain);
}

// Works in one pass over the input, so the ampersands of the inserted entities are not escaped
// again. "a<b" becomes "a&lt;b".
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A new shape also needs its own case in marker_svg, which otherwise returns an empty string for
// it.
enum class Marker { Triangle, Circle, Star };

// One set of equal markers. A non-empty label gives the set one legend row, however many points it
// has; an empty one keeps it out of the legend.
struct Scatter {
    std::vector<Eigen::Vector3d> points;
    std::string colour, edge_colour, label;
    Marker marker;
    // svg() turns this into a pixel radius of sqrt(size) / 2, so 300 gives about 8.7 and 120 about
    // 5.5.
    double size;  // area in points^2, as scatter sizes are given
    double edge_width;
    double alpha;
};

// An open path through the points in their order. A closed outline must repeat its first point at
// the end.
struct Line {
    std::vector<Eigen::Vector3d> points;
    std::string colour, label;
    bool dashed;
    double width;
    double alpha;
};

// Collects what the figure shows, then writes it as one SVG document.
class Figure {
public:
    // Insertion order is also drawing and legend order: within each list, later entries cover
    // earlier ones.
    std::vector<Scatter> scatters;
    std::vector<Line> lines;

    // The bounds of all points must be known before anything can be projected, so the data is
    // walked once for the box and again for drawing. Nothing is sorted by depth: the cube comes
    // first, then lines, markers and the legend, each over what came before.
    std::string svg() const {
        constexpr double kWidth = 1600, kHeight = 1200;  // (16, 12) inches at 100 dpi
        constexpr double kPlotLeft = 80, kPlotTop = 80, kPlotSize = 1000;
        const double elev = 20.0 * std::numbers::pi / 180.0;
        const double azim = 45.0 * std::numbers::pi / 180.0;
        // Camera axes: right = (-sin az, cos az, 0), up = (-sin el cos az, -sin el sin az, cos el).
        const Eigen::Vector3d right(-std::sin(azim), std::cos(azim), 0.0);
        // Perpendicular to right and of unit length, so distances keep one scale both ways on the
        // page. For these angles right is about (-0.707, 0.707, 0) and up about (-0.242, -0.242,
        // 0.940).
        const Eigen::Vector3d up(-std::sin(elev) * std::cos(azim), -std::sin(elev) * std::sin(azim), std::cos(elev));

        std::vector<Eigen::Vector3d> all;
        for (const auto& s : scatters) all.insert(all.end(), s.points.begin(), s.points.end());
        for (const auto& l : lines) all.insert(all.end(), l.points.begin(), l.points.end());
        // With no points at all, the box falls back to a unit cube around the origin.
        Eigen::Vector3d lo = Eigen::Vector3d::Constant(-0.5), hi = Eigen::Vector3d::Constant(0.5);
        if (!all.empty()) {
            // Starting from a real point keeps the fallback cube from widening the box of data
            // that is smaller or lies elsewhere.
            lo = hi = all.front();
            for (const auto& p : all) {
                lo = lo.cwiseMin(p);
                hi = hi.cwiseMax(p);
            }
        }
        // Equal box aspect: one cube around the data.
        const Eigen::Vector3d centre = 0.5 * (lo + hi);
        // Half the longest side plus a 10 % margin. The floor of 1e-3 keeps a single point, or
        // points that coincide, from giving a zero size and a division by zero in the scale. Data
        // spanning 1.2 x 0.8 x 1.6 gives 0.8 * 1.1 = 0.88.
        const double half = std::max(0.5 * (hi - lo).maxCoeff(), 1e-3) * 1.1;
        // sqrt(3) * half is the distance from the cube's centre to a corner, so the whole cube
        // fits the plot square from any view angle. A half of 0.88 gives about 328 pixels per
        // metre.
        const double scale = kPlotSize / (2.0 * std::sqrt(3.0) * half);
        // The cube's centre lands at pixel (580, 580). The vertical part is subtracted because
        // SVG's y grows downwards.
        auto project = [&](const Eigen::Vector3d& p) {
            const Eigen::Vector3d d = p - centre;
            return Eigen::Vector2d(kPlotLeft + kPlotSize / 2 + scale * d.dot(right),
                                   kPlotTop + kPlotSize / 2 - scale * d.dot(up));
        };

        std::ostringstream out;
        out << fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{}" height="{}" viewBox="0 0 {} {}">)",
                           kWidth, kHeight, kWidth, kHeight)
            << "\n";
        out << R"(<rect x="0" y="0" width="100%" height="100%" fill="white"/>)" << "\n";
        out << fmt::format(R"(<text x="{}" y="40" font-size="14" font-weight="bold" text-anchor="middle">)",
                           kPlotLeft + kPlotSize / 2)
            << "Robot Configuration: Initial vs Optimized</text>\n";

        // The cube's edges and the axis labels.
        const char* axis_labels[3] = {"X (m)", "Y (m)", "Z (m)"};
        // Bit k of mask puts a corner on the high side of axis k. An edge is drawn only from its
        // low end, so the 12 edges come out once each. Mask 5 (x and z high, y low) draws just the
        // edge along y.
        for (int mask = 0; mask < 8; ++mask)
            for (int axis = 0; axis < 3; ++axis) {
                if (mask & (1 << axis)) continue;
                Eigen::Vector3d a, b;
                for (int k = 0; k < 3; ++k) a(k) = centre(k) + ((mask >> k) & 1 ? half : -half);
                b = a;
                b(axis) = centre(axis) + half;
                const Eigen::Vector2d pa = project(a), pb = project(b);
                out << fmt::format(R"(<line x1="{:.2f}" y1="{:.2f}" x2="{:.2f}" y2="{:.2f}" stroke="lightgray" stroke-width="1"/>)",
                                   pa(0), pa(1), pb(0), pb(1))
                    << "\n";
                // The corner that is low on all three axes starts one edge per axis, so each axis
                // gets one label, placed 18 pixels below its edge's midpoint.
                if (mask == 0) {
                    const Eigen::Vector2d mid = 0.5 * (pa + pb);
                    out << fmt::format(R"(<text x="{:.2f}" y="{:.2f}" font-size="12" fill="black">{}</text>)", mid(0),
                                       mid(1) + 18, axis_labels[axis])
                        << "\n";
                }
            }

        // Lines go before the markers so that the markers stay visible on top of the joints they
        // mark.
        for (const Line& l : lines) {
            std::string pts;
            for (const auto& p : l.points) {
                const Eigen::Vector2d q = project(p);
                pts += fmt::format("{:.2f},{:.2f} ", q(0), q(1));
            }
            out << fmt::format(R"(<polyline points="{}" fill="none" stroke="{}" stroke-width="{}" stroke-opacity="{}"{}/>)",
                               pts, l.colour, l.width, l.alpha, l.dashed ? R"( stroke-dasharray="8,4")" : "")
                << "\n";
        }
        for (const Scatter& s : scatters) {
            const double r = std::sqrt(s.size) / 2.0;
            for (const auto& p : s.points) {
                const Eigen::Vector2d q = project(p);
                out << marker_svg(s, q, r) << "\n";
            }
        }

        // Legend, its upper-left corner just right of the axes.
        double y = kPlotTop;
        // The x position stays fixed, while y is shared by both legend loops, so the line entries
        // continue below the marker entries.
        const double x = kPlotLeft + kPlotSize * 1.05;
        for (const Scatter& s : scatters) {
            if (s.label.empty()) continue;
            // A fixed radius of 6 keeps the legend symbols alike whatever the size of the markers
            // in the plot.
            out << marker_svg(s, Eigen::Vector2d(x + 10, y), 6.0) << "\n";
            out << fmt::format(R"(<text x="{:.2f}" y="{:.2f}" font-size="10">{}</text>)", x + 24, y + 4,
                               xml_escape(s.label))
                << "\n";
            y += 22;
        }
        for (const Line& l : lines) {
            if (l.label.empty()) continue;
            out << fmt::format(R"(<line x1="{:.2f}" y1="{:.2f}" x2="{:.2f}" y2="{:.2f}" stroke="{}" stroke-width="{}"{}/>)",
                               x, y, x + 20, y, l.colour, l.width, l.dashed ? R"( stroke-dasharray="8,4")" : "")
                << "\n";
            out << fmt::format(R"(<text x="{:.2f}" y="{:.2f}" font-size="10">{}</text>)", x + 24, y + 4,
                               xml_escape(l.label))
                << "\n";
            y += 22;
        }
        out << "</svg>\n";
        return out.str();
    }

private:
    // Here c is the centre in pixels and r the distance to the outermost vertex, or the circle's
    // radius. The triangle is equilateral and points up, since a smaller y is higher on the page.
    static std::string marker_svg(const Scatter& s, const Eigen::Vector2d& c, double r) {
        const std::string style = fmt::format(R"(fill="{}" fill-opacity="{}" stroke="{}" stroke-width="{}")", s.colour,
                                              s.alpha, s.edge_colour, s.edge_width);
        switch (s.marker) {
            case Marker::Circle:
                return fmt::format(R"(<circle cx="{:.2f}" cy="{:.2f}" r="{:.2f}" {}/>)", c(0), c(1), r, style);
            case Marker::Triangle:
                return fmt::format(R"(<polygon points="{:.2f},{:.2f} {:.2f},{:.2f} {:.2f},{:.2f}" {}/>)", c(0), c(1) - r,
                                   c(0) - 0.866 * r, c(1) + 0.5 * r, c(0) + 0.866 * r, c(1) + 0.5 * r, style);
            case Marker::Star: {
                std::string pts;
                // Ten vertices 36 degrees apart, starting at the top, alternate between r and 0.4
                // r to give five points. With r = 10, k = 0 lies 10 above the centre and k = 1
                // lies at radius 4, about 2.4 right and 3.2 up.
                for (int k = 0; k < 10; ++k) {
                    const double a = -std::numbers::pi / 2 + k * std::numbers::pi / 5;
                    const double rr = k % 2 == 0 ? r : 0.4 * r;
                    pts += fmt::format("{:.2f},{:.2f} ", c(0) + rr * std::cos(a), c(1) + rr * std::sin(a));
                }
                return fmt::format(R"(<polygon points="{}" {}/>)", pts, style);
            }
        }
        return {};
    }
};

// Draws a chain twice from the same points: as labelled markers and as an unlabelled line. Any
// config_type other than "initial" takes the optimised style.
void plot_chain(Figure& fig, const std::optional<FramePoseMap>& fk_dict, const std::vector<std::string>& frames,
                const std::string& chain_name, const std::string& config_type, double alpha = 0.8) {
    if (frames.empty() || !fk_dict || fk_dict->empty()) return;
    std::vector<Eigen::Vector3d> points;
    // Frames without a pose are skipped, and the line then runs straight between their neighbours:
    // without R_arm_j2, R_arm_j1 joins R_arm_j3 directly.
    for (const std::string& name : frames)
        if (const SE3* pose = fk_dict->find(name)) points.push_back(pose->translation);
    // Having poses but no matching name suggests wrong frame names, so both lists are printed; an
    // empty input above returns silently.
    if (points.empty()) {
        std::cout << "Warning: No positions found for " << chain_name << " " << config_type << "\n";
        std::cout << "  Available frames: " << py::list(fk_dict->keys()) << "\n";
        std::cout << "  Requested frames: " << py::list(frames) << "\n";
        return;
    }
    const std::string colour = chain_colour(config_type == "initial" ? "initial" : "optimized", chain_name);
    const bool initial = config_type == "initial";
    const std::string label = chain_name + (initial ? " INITIAL" : " OPTIMIZED");
    fig.scatters.push_back({points, colour, initial ? "black" : "white", label, initial ? Marker::Triangle : Marker::Circle,
                            initial ? 150.0 : 120.0, 2.0, alpha});
    // The label stays empty because the markers already give this chain its legend row.
    fig.lines.push_back({points, colour, "", initial, initial ? 4.0 : 5.0, alpha});
}

// Needs head_l3 and one frame from each arm. If one of the three corners has no pose, nothing is
// drawn and no message is printed.
void plot_shoulder_triangle(Figure& fig, const std::optional<FramePoseMap>& fk_dict, const std::string& config_type) {
    if (!fk_dict || fk_dict->empty()) return;
    const SE3* head = fk_dict->find("head_l3");
    // The first name with a pose wins, so a map without the first arm joint still gives a corner
    // further along the arm. The result is null when none of the three is present.
    auto shoulder = [&](const char* a, const char* b, const char* c) -> const SE3* {
        if (const SE3* p = fk_dict->find(a)) return p;
        if (const SE3* p = fk_dict->find(b)) return p;
        return fk_dict->find(c);
    };
    const SE3* right = shoulder("R_arm_j1", "R_arm_j3", "R_ee");
    const SE3* left = shoulder("L_arm_j1", "L_arm_j3", "L_ee");
    if (!head || !right || !left) return;
    const bool initial = config_type == "initial";
    // The head is repeated as the fourth point to close the outline.
    fig.lines.push_back({{head->translation, right->translation, left->translation, head->translation},
                         initial ? "purple" : "darkviolet", config_type + " shoulder triangle", initial,
                         initial ? 2.0 : 3.0, 1.0});
}

}  // namespace

// At least one of the two pose sets must hold frames; otherwise this warns and returns without
// writing a file. The file is opened only after the figure is filled, so a malformed target throws
// before an existing plot is overwritten.
void GlobalCasadiJointIKSolver::plot_robot_kinematic_chain(const KinematicChainPlotArgs& args) const {
    const auto& initial = args.initial_fk_dict;
    const auto& optimized = args.optimized_fk_dict;
    const bool has_initial = initial && !initial->empty();
    const bool has_optimized = optimized && !optimized->empty();
    if (!has_initial && !has_optimized) {
        std::cout << "Warning: No FK data provided for plotting\n";
        return;
    }
    // Only an absent list is replaced by the default. An empty list that was given stays empty,
    // and its chain is left out.
    const std::vector<std::string> torso = args.torso_frames.value_or(kDefaultTorso);
    const std::vector<std::string> r_arm = args.r_arm_frames.value_or(kDefaultRightArm);
    const std::vector<std::string> l_arm = args.l_arm_frames.value_or(kDefaultLeftArm);

    Figure fig;
    // The initial chains are added first so that the optimised ones are drawn over them.
    if (has_initial) {
        plot_chain(fig, initial, torso, "torso", "initial");
        plot_chain(fig, initial, r_arm, "right_arm", "initial");
        plot_chain(fig, initial, l_arm, "left_arm", "initial");
    } else {
        std::cout << "No initial configuration data provided\n";
    }
    if (has_optimized) {
        plot_chain(fig, optimized, torso, "torso", "optimized");
        plot_chain(fig, optimized, r_arm, "right_arm", "optimized");
        plot_chain(fig, optimized, l_arm, "left_arm", "optimized");
    } else {
        std::cout << "No optimized configuration data provided\n";
    }
    const bool has_targets = args.target_pose_dict && !args.target_pose_dict->empty();
    if (has_targets) {
        for (const auto& [name, pose] : *args.target_pose_dict) {
            // The position is read from rows 0 to 2 of column 3, so a smaller matrix would be
            // indexed out of range. The error report further down relies on this check too.
            if (pose.rows() < 3 || pose.cols() < 4)
                throw InvalidArgumentError("Target pose for frame " + py::quote(name) + " must be a 4x4 matrix");
            fig.scatters.push_back({{Eigen::Vector3d(pose(0, 3), pose(1, 3), pose(2, 3))}, "gold", "black",
                                    name + " target", Marker::Star, 300.0, 2.0, 1.0});
        }
    }
    // No guard is needed here, as the function returns at once for an absent or empty map.
    plot_shoulder_triangle(fig, initial, "initial");
    plot_shoulder_triangle(fig, optimized, "optimized");
    if (has_targets && has_optimized) {
        std::cout << "\n=== End Effector Position Errors ===\n";
        // Prints the straight-line distance between target and reached position; rotation is not
        // compared. A hand missing from either map is skipped.
        for (const char* ee : {"R_ee", "L_ee"}) {
            const Eigen::MatrixXd* target = args.target_pose_dict->find(ee);
            const SE3* reached = optimized->find(ee);
            if (!target || !reached) continue;
            const Eigen::Vector3d t((*target)(0, 3), (*target)(1, 3), (*target)(2, 3));
            std::cout << ee << ": " << fmt::format("{:.6f}", (reached->translation - t).norm()) << "m\n";
        }
    }
    std::cout.flush();

    // The default name is relative, so it lands in the process's working directory. Opening the
    // stream truncates an existing file.
    const std::filesystem::path path = args.output_path.value_or("robot_kinematic_chain.svg");
    std::ofstream file(path);
    // Catches a path that cannot be opened, for example in a directory that does not exist, as the
    // stream creates no directories.
    if (!file) throw RuntimeError("Could not write the kinematic-chain plot to " + path.string());
    file << fig.svg();
    if (!file) throw RuntimeError("Could not write the kinematic-chain plot to " + path.string());
}

}  // namespace tarvelkin

// Measures the library's time-optimal parametriser on held-out path families against the
// phase-plane reference: per family the paths, timings found and missing, the gap to the reference
// optimum (worst, mean), the worst limit ratio by dense sampling, result gridpoints per waypoint
// interval (median, worst) and the call time. Paths are timed as the trajectory processor times
// them (waypoints at k / (N - 1), velocity then acceleration limits, constant path acceleration).
//
//   toppra_reference_measure [--per-family N] [--seed S] [--planner-cache FILE] [--families a,b,...]
//                            [--max-waypoints N] [--cases FILE] [--record-fixtures DIR]
//
// --planner-cache: planner paths are read from FILE when it exists, else planned and written there,
// so that two builds are measured on the very same paths. --record-fixtures: plans a few quilo-1
// paths into DIR and exits. Run with stderr redirected (the interpolation planner draws progress).
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelkin/toppra/algorithm.hpp"
#include "tarvelkin/toppra/grid_timing.hpp"
#include "tests/toppra/reference/dense_check.hpp"
#include "tests/toppra/reference/families.hpp"
#include "tests/toppra/reference/planner_paths.hpp"

namespace ref = tarvelkin::toppra::reference;
namespace tp = tarvelkin::toppra;

namespace {

// The three file and directory strings switch their feature off when left empty.
struct Options {
    int per_family = 20;
    unsigned seed = 70001;
    int max_waypoints = 20000;
    std::string planner_cache;
    std::string cases_file;
    std::string fixtures_dir;
    std::vector<std::string> families;  // empty: all
};

// NAN marks a figure that was not obtained, so a row cut short still prints. A row that is not
// found has an error text if something threw, and an empty one if the parametriser simply returned
// no trajectory.
struct Row {
    std::string family, name;
    int waypoints = 0;
    bool found = false;
    std::string error;
    double duration = NAN, optimum = NAN, gap = NAN, ratio = NAN, ref_uncertainty = 0;
    double per_interval = NAN, call_ms = NAN, ref_default_ms = NAN;
    // A call's time over one solve on the grid its first round solves, and on the grid it ends on;
    // the gap of that first solve's timing to the optimum.
    double over_first = NAN, over_final = NAN, gap_first = NAN;
    // The first grid's solve against the reference's on that very grid (its duration over the
    // reference's, less one); the worst limit ratio the trajectory's own evaluation reads exactly at
    // every gridpoint time; the shortest result interval.
    double first_over_ref = NAN, at_points = NAN, shortest = NAN;
    long grid = 0;
};

// CPU time of this thread: on a shared machine the wall clock mostly measures the other processes.
double now_ms() {
    timespec t{};
    // This clock counts the calling thread alone, so work done on other threads would not show in
    // the result.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

// The call and one solve on each of its first and final grids, timed in turn three times (the least
// of each kept, so that a busy moment of the machine counts against none of them).
void cost_against_solves(const tp::TOPPRA& alg, const tp::SplineInterpolator& path,
                         const tp::ParametrizeConstAccel& traj, const ref::PathCase& c, Row& r) {
    // Built once outside the timed stretches: the time of a solve on this grid leaves out the cost
    // of building it.
    const Eigen::VectorXd first =
        tp::detail::first_round_grid(path, c.velocity_limits, c.acceleration_limits, alg.gridpoints());
    double call = INFINITY, on_first = INFINITY, on_final = INFINITY;
    Eigen::VectorXd sd;
    for (int k = 0; k < 3; ++k) {
        double t0 = now_ms();
        (void)alg.compute_trajectory();
        call = std::min(call, now_ms() - t0);
        t0 = now_ms();
        // The solve writes its path velocities into sd. The sums below must read them before the
        // solve on the final grid overwrites sd with values for another grid.
        const bool timed = tp::detail::timing_on_grid(path, c.velocity_limits, c.acceleration_limits, first, sd);
        on_first = std::min(on_first, now_ms() - t0);
        // These figures do not depend on the machine's load, so the first of the three passes is
        // enough. Their work falls between the timed stretches and adds to none of them.
        if (k == 0 && timed && !std::isnan(r.optimum)) {
            double duration = 0;
            // With constant path acceleration the mean speed over an interval is the mean of its
            // end speeds. An interval of 0.1 with speeds 1 and 3 takes 2 * 0.1 / 4 = 0.05.
            for (Eigen::Index i = 0; i + 1 < first.size(); ++i)
                duration += 2.0 * (first[i + 1] - first[i]) / (sd[i] + sd[i + 1]);
            r.gap_first = (duration - r.optimum) / r.optimum;
        }
        // Kept apart from the block above because it needs no reference optimum. Comparing both
        // solvers on one grid leaves out the loss that comes from the grid itself, which gap_first
        // includes.
        if (k == 0 && timed) {
            double duration = 0;
            for (Eigen::Index i = 0; i + 1 < first.size(); ++i)
                duration += 2.0 * (first[i + 1] - first[i]) / (sd[i] + sd[i + 1]);
            const ref::ReferenceSpline rpath(c.knots(), c.waypoints);
            const std::vector<ref::Real> grid(first.data(), first.data() + first.size());
            const ref::GridSolution on_first_ref =
                ref::solve_on_grid(rpath, grid, ref::Limits{c.velocity_limits, c.acceleration_limits});
            // Stays NAN when the reference finds no timing on this grid, and summarise then leaves
            // it out.
            if (on_first_ref.feasible) r.first_over_ref = duration / static_cast<double>(on_first_ref.duration) - 1.0;
        }
        t0 = now_ms();
        (void)tp::detail::timing_on_grid(path, c.velocity_limits, c.acceleration_limits, traj.gridpoints(), sd);
        on_final = std::min(on_final, now_ms() - t0);
    }
    // Ratios of least times: a call of 6 ms against a first-grid solve of 2 ms gives 3, so the
    // call costs as much as three such solves.
    r.over_first = call / on_first;
    r.over_final = call / on_final;
}

// Takes one path through the reference, the parametriser and the limit checks. The reference comes
// first and outside the try block, so its optimum is already in the row if the library throws;
// summarise needs it there to count the path as missing.
Row measure(const ref::PathCase& c) {
    Row r;
    r.family = c.family, r.name = c.name;
    r.waypoints = static_cast<int>(c.waypoints.rows());
    const ref::Limits limits{c.velocity_limits, c.acceleration_limits};
    const ref::ReferenceOptimum opt = ref::reference_optimum(c.knots(), c.waypoints, limits);
    r.optimum = opt.exists ? opt.duration : NAN;
    r.ref_uncertainty = opt.uncertainty;
    const ref::ReferenceSpline rpath(c.knots(), c.waypoints);
    try {
        const tp::SplineInterpolator path(c.knots(), c.waypoints);
        {  // the reference's passes on the library's default grid: a cost yardstick
            const Eigen::VectorXd g = tp::propose_gridpoints(path);
            std::vector<ref::Real> grid(g.data(), g.data() + g.size());
            const double t0 = now_ms();
            (void)ref::solve_on_grid(rpath, grid, limits);
            r.ref_default_ms = now_ms() - t0;
        }
        const tp::TOPPRA alg({tp::JointVelocityConstraint(c.velocity_limits),
                              tp::JointAccelerationConstraint(c.acceleration_limits)},
                             path, tp::Parametrizer::ConstAccel);
        const double t0 = now_ms();
        const std::optional<tp::ParametrizeConstAccel> traj = alg.compute_trajectory();
        r.call_ms = now_ms() - t0;
        // The row goes back with found still false and no error; the reference figures and the
        // call time stay filled in.
        if (!traj) return r;
        // Set before the checks that follow, so the catch block has to take it back if one of them
        // throws.
        r.found = true;
        r.duration = traj->duration();
        r.grid = static_cast<long>(traj->gridpoints().size());
        // Intervals are one fewer than points on both sides: 101 gridpoints over 11 waypoints give
        // 100 / 10 = 10.
        r.per_interval = double(r.grid - 1) / double(r.waypoints - 1);
        // Signed and relative: 2.02 s against an optimum of 2.00 s gives 0.01, and a timing
        // shorter than the reference's gives a negative gap.
        if (opt.exists) r.gap = (r.duration - r.optimum) / r.optimum;
        cost_against_solves(alg, path, *traj, c, r);
        // Evaluated on the reference's spline rather than on the library's path, so the check does
        // not lean on the library's own interpolation.
        const ref::LimitRatios dense = ref::dense_limit_ratios(rpath, traj->gridpoints(), traj->path_velocities(), limits);
        // and what the trajectory's own evaluation gives at evenly spread times
        const Eigen::VectorXd ts = Eigen::VectorXd::LinSpaced(2001, 0.0, traj->duration());
        Eigen::MatrixXd q, qd, qdd;
        traj->eval(ts, q, qd, qdd);
        const ref::LimitRatios sampled = ref::sampled_limit_ratios(qd, qdd, limits);
        r.ratio = std::max(dense.worst(), sampled.worst());
        // The evenly spread times mostly fall between gridpoints, where the path acceleration
        // changes from one interval's value to the next, so the gridpoint times get a reading of
        // their own. The matrices are reused, which is why the ratios above are taken first.
        traj->eval(traj->gridpoint_times(), q, qd, qdd);
        r.at_points = ref::sampled_limit_ratios(qd, qdd, limits).worst();
        const Eigen::VectorXd& g = traj->gridpoints();
        // Subtracting all points but the last from all but the first gives every interval length
        // at once.
        r.shortest = (g.tail(g.size() - 1) - g.head(g.size() - 1)).minCoeff();
    } catch (const std::exception& e) {
        r.error = e.what();
        r.found = false;
    }
    return r;
}

// Takes its argument by value because sorting reorders it. An even count averages the two middle
// values, so {4, 1, 3, 2} gives 2.5; an empty list gives NAN.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Picks the largest signed value, not the largest magnitude: of the gaps -0.02 and 0.01 it returns
// 0.01.
double worst(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// Prints one table line for a set of rows. Rows without a timing add to the counts and to the
// reference uncertainty, but not to the medians, means and worst values of the other columns.
void summarise(const std::string& family, const std::vector<Row>& rows) {
    int found = 0, missing = 0, violations = 0, no_ref = 0, over = 0;
    std::vector<double> gaps, ratios, per, call, refd, cost_ratio, unc, over_first, over_final, gap_first;
    std::vector<double> first_over_ref, at_points, shortest;
    double worst_abs_gap = 0;
    for (const Row& r : rows) {
        unc.push_back(r.ref_uncertainty);
        if (std::isnan(r.optimum)) ++no_ref;
        if (!r.found) {
            // A path that the reference cannot time either is not held against the library; it
            // shows up in no_ref instead.
            if (!std::isnan(r.optimum)) ++missing;
            continue;
        }
        ++found;
        // NAN breaks the ordering that sorting and taking a maximum rely on, so figures that may
        // be unset are filtered before they are collected.
        if (!std::isnan(r.gap)) gaps.push_back(r.gap), worst_abs_gap = std::max(worst_abs_gap, std::abs(r.gap));
        // The comparison adds 0 or 1, and a NAN gap compares false, so a path without an optimum
        // is not counted here.
        over += r.gap > 0.005;
        ratios.push_back(r.ratio);
        violations += r.ratio > 1.0001;
        per.push_back(r.per_interval);
        call.push_back(r.call_ms);
        refd.push_back(r.ref_default_ms);
        // The floor of 1e-6 ms avoids a division by zero if the clock did not advance during the
        // reference's passes.
        cost_ratio.push_back(r.call_ms / std::max(r.ref_default_ms, 1e-6));
        over_first.push_back(r.over_first), over_final.push_back(r.over_final);
        if (!std::isnan(r.gap_first)) gap_first.push_back(r.gap_first);
        if (!std::isnan(r.first_over_ref)) first_over_ref.push_back(r.first_over_ref);
        // The shortest interval is stored negated because worst() takes a maximum. Lengths 0.01
        // and 0.002 become -0.01 and -0.002, the maximum is -0.002, and the sign is turned back
        // when printing.
        at_points.push_back(r.at_points - 1.0), shortest.push_back(-r.shortest);
    }
    // With no gaps at all the mean prints as 0, while the worst gap beside it prints as NAN.
    double mean_gap = 0;
    for (double g : gaps) mean_gap += g;
    if (!gaps.empty()) mean_gap /= static_cast<double>(gaps.size());
    // Column order and widths match print_header, so a column added or widened here must change
    // there too. Gaps are fractions until this point and are multiplied by 100 for the percent
    // columns.
    std::printf("%-22s %5zu %5d %4d %8.3f %8.3f %4d %9.5f %4d %7.1f %7.1f %8.2f %8.2f %7.2f %7.1f %7.1f %8.1e"
                " %7.2f %7.2f %7.2f %7.2f %8.3f %9.2e %9.2e %8.1e\n",
                family.c_str(), rows.size(), found, missing, 100 * worst(gaps), 100 * mean_gap, over, worst(ratios),
                violations, median(per), worst(per), median(call), worst(call), median(refd), median(cost_ratio),
                worst(cost_ratio), worst(unc), median(over_first), worst(over_first), median(over_final),
                worst(over_final), 100 * median(gap_first), worst(first_over_ref), worst(at_points), -worst(shortest));
    if (no_ref) std::printf("  (%d paths without a reference optimum)\n", no_ref);
    (void)worst_abs_gap;
}

// How the cost grows with the waypoints: per size, the median call time and result grid.
void by_size(const std::vector<Row>& rows) {
    // The map's ordering prints the sizes from small to large. A waypoint cap merges sizes: with a
    // cap of 1000, the cases of 2000, 5000 and 20000 waypoints all land under N = 1000. The
    // pointers refer into rows, which must stay unchanged meanwhile.
    std::map<int, std::vector<const Row*>> sized;
    for (const Row& r : rows) sized[r.waypoints].push_back(&r);
    for (const auto& [n, rs] : sized) {
        std::vector<double> ms, gpi;
        int found = 0;
        // Medians cover the paths with a timing, while the path count printed beside them covers
        // all; a size with none found prints NAN medians.
        for (const Row* r : rs)
            if (r->found) ++found, ms.push_back(r->call_ms), gpi.push_back(r->per_interval);
        std::printf("  N = %5d: %zu paths, %d found, ms median %.3f (%.4f per waypoint), gpi median %.1f\n", n,
                    rs.size(), found, median(ms), median(ms) / n, median(gpi));
    }
}

void print_header() {
    std::printf("%-22s %5s %5s %4s %8s %8s %4s %9s %4s %7s %7s %8s %8s %7s %7s %7s %8s %7s %7s %7s %7s %8s %9s %9s %8s\n",
                "family",
                "paths", "found", "miss", "gapmax%", "gapmean%", ">.5%", "ratiomax", ">1e-4", "gpi_med", "gpi_max",
                "ms_med", "ms_max", "refd_ms", "x_refd", "x_max", "ref_unc", "x_1st", "x_1stmx", "x_fin", "x_finmx",
                "gap1st%", "1st/refg", "atpts-1", "h_min");
}

std::vector<ref::PathCase> planner_cases(const Options& o) {
    // An existing cache is taken as it is: the seed and the per-family count have no effect on
    // these paths until the file is removed or another one is named.
    if (!o.planner_cache.empty() && std::filesystem::exists(o.planner_cache)) return ref::read_cases(o.planner_cache);
    std::vector<ref::PathCase> all;
    // Half the count rounded down, but at least one: 20 per family asks for {10, 10, 20}, and 1
    // asks for {1, 1, 1}.
    const int n = std::max(1, o.per_family / 2);
    for (const std::string& model : ref::offered_models()) {
        const auto cases = ref::record_planner_paths(model, o.seed, {n, n, o.per_family});
        all.insert(all.end(), cases.begin(), cases.end());
    }
    if (!o.planner_cache.empty())
        ref::write_cases(o.planner_cache, all, "# planner paths recorded by toppra_reference_measure, seed " +
                                                   std::to_string(o.seed) + "\n");
    return all;
}

bool wanted(const Options& o, const std::string& family) {
    if (o.families.empty()) return true;
    // rfind with position 0 tests for a prefix, so "quilo-1" also selects "quilo-1/rrtconnect".
    for (const auto& f : o.families)
        if (family == f || family.rfind(f, 0) == 0) return true;
    return false;
}

int record_fixtures(const Options& o) {
    std::filesystem::create_directories(o.fixtures_dir);
    const auto cases = ref::record_planner_paths("quilo-1", o.seed, {3, 3, 3});
    std::vector<ref::PathCase> interp, rrt;
    // Splits on the one exact RRT-Connect family name; plans of any other family go to the
    // interpolation file.
    for (const auto& c : cases) (c.family == "quilo-1/rrtconnect" ? rrt : interp).push_back(c);
    const std::string head = "# quilo-1 plans with the trajectory processor's limits (model velocity limits, "
                             "10.472 rad/s^2), waypoints at s = k / (N - 1); recorded with seed " +
                             std::to_string(o.seed) + "\n";
    ref::write_cases(o.fixtures_dir + "/quilo1_interpolation.txt", interp, head);
    ref::write_cases(o.fixtures_dir + "/quilo1_rrtconnect.txt", rrt, head);
    std::printf("%zu interpolation and %zu RRT-Connect plans written to %s\n", interp.size(), rrt.size(),
                o.fixtures_dir.c_str());
    return 0;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument by advancing the loop's own i, so the value is not read
        // again as an option. It must be called exactly once per option that takes a value.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--per-family") o.per_family = std::stoi(next());
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--max-waypoints") o.max_waypoints = std::stoi(next());
        else if (a == "--planner-cache") o.planner_cache = next();
        else if (a == "--cases") o.cases_file = next();
        else if (a == "--record-fixtures") o.fixtures_dir = next();
        else if (a == "--families") {
            std::stringstream ss(next());
            std::string f;
            while (std::getline(ss, f, ',')) o.families.push_back(f);
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // Recording fixtures replaces the measurement: nothing below runs.
    if (!o.fixtures_dir.empty()) return record_fixtures(o);
    std::map<std::string, std::vector<ref::PathCase>> by_family;
    std::vector<std::string> order;
    // Groups cases by family. The map sorts by name, so order keeps the sequence of first
    // appearance for the printout; the count test must come before the insertion, which creates
    // the entry.
    auto add = [&](const ref::PathCase& c) {
        if (!wanted(o, c.family)) return;
        if (!by_family.count(c.family)) order.push_back(c.family);
        by_family[c.family].push_back(c);
    };
    // Reading or planning robot paths is skipped unless no filter is given or a filter name starts
    // with "quilo". The planner step returns the paths of all its models, and add() then drops the
    // families not asked for.
    bool planners = o.families.empty();
    for (const auto& f : o.families) planners |= f.rfind("quilo", 0) == 0;
    if (planners)
        for (const auto& c : planner_cases(o)) add(c);
    for (const std::string& f : ref::synthetic_family_names())
        if (wanted(o, f))
            for (const auto& c : ref::synthetic_family(f, o.seed, o.per_family, o.max_waypoints)) add(c);

    // Null both when no file was asked for and when it could not be opened; the run then goes on
    // with the table alone, and each later use tests for it.
    std::FILE* cases = o.cases_file.empty() ? nullptr : std::fopen(o.cases_file.c_str(), "w");
    if (cases)
        std::fprintf(cases, "family name N found duration optimum gap%% ratio grid gpi call_ms refd_ms ref_unc x_1st x_fin "
                            "gap1st%% 1st/refg atpts-1 h_min error\n");
    std::printf("seed %u, %d per family\n"
                "  gap = (duration - optimum) / optimum against the phase-plane reference (worst, mean)\n"
                "  miss = paths with a reference optimum but no timing; ratio = worst |value| / limit by dense\n"
                "  sampling of the output (>1e-4: paths above 1.0001); gpi = result gridpoints per waypoint interval\n"
                "  ms = thread CPU time of compute_trajectory(); refd_ms = the reference's passes (long double) on\n"
                "  propose_gridpoints' default grid, a cost yardstick; x_refd, x_max = median, worst of ms / refd_ms;\n"
                "  >.5%% = paths more than 0.5 %% above the optimum\n"
                "  ref_unc = worst estimated relative error of the reference optimum\n"
                "  x_1st, x_fin = a call's time over one solve on its first and on its final grid (median;\n"
                "  mx: worst);\n"
                "  gap1st%% = median gap of the timing on that first grid\n"
                "  1st/refg = worst duration of that first solve over the reference's on the same grid, less 1;\n"
                "  atpts-1 = worst limit ratio less 1 that the trajectory's own evaluation reads exactly at its\n"
                "  gridpoint times; h_min = the shortest result grid interval\n",
                o.seed, o.per_family);
    print_header();
    std::vector<Row> all;
    for (const std::string& f : order) {
        std::vector<Row> rows;
        for (const auto& c : by_family[f]) {
            rows.push_back(measure(c));
            // Refers into rows, so it holds only until the next push_back, which may move the
            // elements.
            const Row& r = rows.back();
            // Unset figures print as nan, which keeps the columns aligned. The error comes last
            // and in quotes because it may contain spaces, with "-" standing for none.
            if (cases)
                std::fprintf(cases, "%s %s %d %d %.9g %.9g %.5f %.7f %ld %.1f %.3f %.3f %.1e %.2f %.2f %.4f %.3e %.3e %.3e %s\n",
                             r.family.c_str(), r.name.c_str(), r.waypoints, r.found, r.duration, r.optimum, 100 * r.gap,
                             r.ratio, r.grid, r.per_interval, r.call_ms, r.ref_default_ms, r.ref_uncertainty,
                             r.over_first, r.over_final, 100 * r.gap_first, r.first_over_ref, r.at_points - 1.0,
                             r.shortest,
                             r.error.empty() ? "-" : ("\"" + r.error + "\"").c_str());
        }
        summarise(f, rows);
        if (f == "sizes") by_size(rows);
        // Shows each family's line as soon as it is done, even when the output goes to a file or
        // pipe, where it would otherwise sit in the buffer.
        std::fflush(stdout);
        all.insert(all.end(), rows.begin(), rows.end());
    }
    // Computed afresh from all rows rather than from the family lines, so its medians are true
    // medians over the paths and larger families weigh more.
    summarise("ALL", all);
    if (cases) std::fclose(cases);
    return 0;
}

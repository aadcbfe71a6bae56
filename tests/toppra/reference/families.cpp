#include "tests/toppra/reference/families.hpp"

#include <cmath>
#include <random>
#include <stdexcept>

namespace tarvelkin::toppra::reference {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The trajectory processor's defaults on the quilo arms: the velocity limit of the elbow joints
// and 600 degrees per second squared.
constexpr double kArmVelocity = 3.84;
constexpr double kArmAcceleration = 10.472;

struct Draw {
    std::mt19937 rng;
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
    int integer(int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); }
    double log_uniform(double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); }
};

PathCase blank(const std::string& family, unsigned seed, int n, int dof) {
    PathCase c;
    c.family = family;
    c.name = family + "_" + std::to_string(seed);
    c.waypoints = Eigen::MatrixXd::Zero(n, dof);
    c.velocity_limits = Eigen::VectorXd::Constant(dof, kArmVelocity);
    c.acceleration_limits = Eigen::VectorXd::Constant(dof, kArmAcceleration);
    return c;
}

// A joint's smooth motion: three sines over the path with up to `waves` periods.
void smooth_column(Draw& d, PathCase& c, int j, double amplitude, double waves) {
    const Eigen::Index n = c.waypoints.rows();
    double am[3], f[3], ph[3];
    for (int m = 0; m < 3; ++m) am[m] = amplitude * d.uniform(-1, 1), f[m] = d.uniform(0.2, waves), ph[m] = d.uniform(-3, 3);
    for (Eigen::Index k = 0; k < n; ++k) {
        const double s = double(k) / double(n - 1);
        for (int m = 0; m < 3; ++m) c.waypoints(k, j) += am[m] * std::sin(2 * kPi * f[m] * s + ph[m]);
    }
}

// j1 follows j0 up to rounding: a constant or alternating offset of 1e-13, or noise of 1e-14..1e-13;
// sometimes beside further smooth joints.
PathCase twins(unsigned seed) {
    Draw d{std::mt19937(seed)};
    const int n = d.integer(3, 60), extra = d.integer(0, 3);
    PathCase c = blank("twins", seed, n, 2 + extra);
    smooth_column(d, c, 0, 0.5, 1.5);
    const int kind = d.integer(0, 2);
    const double noise = d.log_uniform(1e-14, 1e-13);
    for (int k = 0; k < n; ++k) {
        double off = kind == 0 ? 1e-13 : kind == 1 ? (k % 2 ? 1e-13 : -1e-13) : d.uniform(-noise, noise);
        c.waypoints(k, 1) = c.waypoints(k, 0) + off;
    }
    for (int j = 2; j < c.waypoints.cols(); ++j) smooth_column(d, c, j, 0.3, 1.5);
    return c;
}

// Every joint stops at s = 1/2: q_j = c_j t^2 + e_j t^3 with t = s - 1/2 (the spline reproduces
// it exactly); s = 1/2 is a waypoint for odd N and lies inside an interval for even N.
PathCase stopping(unsigned seed) {
    Draw d{std::mt19937(seed)};
    const int n = d.integer(4, 60), dof = d.integer(1, 14);
    PathCase c = blank("stopping", seed, n, dof);
    for (int j = 0; j < dof; ++j) {
        const double cj = d.uniform(-2, 2), ej = d.integer(0, 1) ? d.uniform(-1, 1) : 0.0, base = d.uniform(-1, 1);
        for (int k = 0; k < n; ++k) {
            const double t = double(k) / double(n - 1) - 0.5;
            c.waypoints(k, j) = base + cj * t * t + ej * t * t * t;
        }
    }
    return c;
}

// j0 alternates between two values at every waypoint, j1 is a slow sine.
PathCase zigzag(unsigned seed) {
    Draw d{std::mt19937(seed)};
    const int n = d.integer(10, 90);
    PathCase c = blank("zigzag", seed, n, 2);
    const double lo = d.uniform(0.2, 0.5), hi = lo + d.uniform(0.05, 0.3), amp = d.uniform(0.1, 0.5);
    const double period = d.uniform(20, 60);
    for (int k = 0; k < n; ++k) {
        c.waypoints(k, 0) = k % 2 ? hi : lo;
        c.waypoints(k, 1) = amp * std::sin(2 * kPi * k / period);
    }
    if (d.integer(0, 1)) std::swap(c.velocity_limits[0], c.velocity_limits[1]);
    return c;
}

// Velocity and acceleration limits spread over a factor of 1000 across the joints.
PathCase spread(unsigned seed) {
    Draw d{std::mt19937(seed)};
    const int n = d.integer(5, 80), dof = d.integer(2, 14);
    PathCase c = blank("spread", seed, n, dof);
    for (int j = 0; j < dof; ++j) {
        smooth_column(d, c, j, 0.6, 2.0);
        c.velocity_limits[j] = d.log_uniform(0.1, 100);
        c.acceleration_limits[j] = d.log_uniform(0.3, 300);
    }
    // the extremes present: one joint at each end of the span
    c.velocity_limits[0] = 0.1, c.velocity_limits[1] = 100;
    c.acceleration_limits[dof - 1] = 0.3, c.acceleration_limits[0] = 300;
    return c;
}

// 2 to 20,000 waypoints: smooth motions or random walks at a fixed spacing per waypoint.
PathCase sizes(unsigned seed, int index, int max_waypoints) {
    static const int kSizes[] = {2, 3, 4, 5, 8, 20, 100, 500, 2000, 5000, 20000};
    constexpr int kCount = sizeof kSizes / sizeof kSizes[0];
    Draw d{std::mt19937(seed)};
    const int n = std::min(kSizes[index % kCount], max_waypoints), dof = d.integer(1, 7);
    PathCase c = blank("sizes", seed, n, dof);
    const bool walk = d.integer(0, 1);
    for (int j = 0; j < dof; ++j) {
        if (walk) {
            double v = d.uniform(-1, 1);
            for (int k = 0; k < n; ++k) c.waypoints(k, j) = v, v += d.uniform(-0.05, 0.05);
        } else {
            // about one period per 40 waypoints, so long paths stay as curved per interval as short ones
            smooth_column(d, c, j, 0.5, 1.0 + n / 40.0);
        }
    }
    c.name += "_n" + std::to_string(n);
    return c;
}

}  // namespace

std::vector<std::string> synthetic_family_names() { return {"twins", "stopping", "zigzag", "spread", "sizes"}; }

std::vector<PathCase> synthetic_family(const std::string& family, unsigned seed, int count, int max_waypoints) {
    std::vector<PathCase> out;
    for (int i = 0; i < count; ++i) {
        const unsigned s = seed + static_cast<unsigned>(i);
        if (family == "twins") out.push_back(twins(s));
        else if (family == "stopping") out.push_back(stopping(s));
        else if (family == "zigzag") out.push_back(zigzag(s));
        else if (family == "spread") out.push_back(spread(s));
        else if (family == "sizes") out.push_back(sizes(s, i, max_waypoints));
        else throw std::invalid_argument("unknown family " + family);
    }
    return out;
}

}  // namespace tarvelkin::toppra::reference

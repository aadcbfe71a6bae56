/*
 * Sorts a point cloud by how many dimensions it spans and builds the matching mesh. convexHull
 * looks in turn for two points far apart, a third off their line and a fourth off their plane; the
 * first search that finds nothing beyond eps decides the result, and each later search relies on
 * the earlier ones having succeeded. A flat cloud goes to flatHull, which works in 2D plane
 * coordinates. A solid one goes to QuickHull, where run must come before result. One eps, derived
 * from the input, serves every test.
 */
#include "tarvelkin/kinematics/convex_hull.hpp"

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::kinematics {

namespace {

using Eigen::Vector3d;

// Quickhull: grow a tetrahedron by repeatedly adding the point farthest above some face, with
// each outside point kept in the list of one face it lies above. Faces are triangles; the edge
// map (directed edge -> face) gives the neighbour across every edge.
class QuickHull {
public:
    // Keeps a reference to the points, so the cloud must outlive this object.
    QuickHull(const std::vector<Vector3d>& points, double eps) : p_(points), eps_(eps) {}

    // i0..i3 span a tetrahedron of non-zero volume.
    void run(int i0, int i1, int i2, int i3) {
        const int simplex[4] = {i0, i1, i2, i3};
        // Each row names a face by three corners and then the corner left out, which tells the
        // inside from the outside.
        static const int tri[4][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 3, 1}, {1, 2, 3, 0}};
        // A closed triangle mesh on n vertices has at most 2n - 4 faces, hence 6n - 12 directed
        // edges, so this normally avoids rehashing.
        edges_.reserve(p_.size() * 6 + 64);
        for (const auto& t : tri) {
            int a = simplex[t[0]], b = simplex[t[1]], c = simplex[t[2]];
            const int other = simplex[t[3]];
            // A left-out corner on the positive side means the normal points inward, and swapping
            // two corners flips it. With a = (0,0,0), b = (1,0,0), c = (0,1,0) and the other at
            // (0,0,1), the cross product is (0,0,1) and the dot product 1, so the swap turns the
            // normal to (0,0,-1).
            if ((p_[b] - p_[a]).cross(p_[c] - p_[a]).dot(p_[other] - p_[a]) > 0.0) std::swap(b, c);
            makeFace(a, b, c);
        }
        std::vector<int> rest;
        rest.reserve(p_.size());
        for (int i = 0; i < static_cast<int>(p_.size()); ++i)
            if (i != i0 && i != i1 && i != i2 && i != i3) rest.push_back(i);
        assign(rest, 0);

        // One pass is enough: addPoint appends its new faces behind fi and hands points only to
        // those, so a face already passed never gains points. The index and the re-read size
        // matter because faces_ grows during the loop.
        for (std::size_t fi = 0; fi < faces_.size(); ++fi) {
            if (!faces_[fi].alive || faces_[fi].outside.empty()) continue;
            addPoint(static_cast<int>(fi));
        }
    }

    ConvexMesh result() const {
        ConvexMesh mesh;
        // Maps a cloud index to its mesh index, -1 until a live face first uses the point. Points
        // that are no corner of a live face therefore never reach the mesh.
        std::vector<int> remap(p_.size(), -1);
        for (const Face& f : faces_) {
            if (!f.alive) continue;
            Eigen::Vector3i t;
            for (int k = 0; k < 3; ++k) {
                int& r = remap[static_cast<std::size_t>(f.v[k])];
                if (r < 0) {
                    r = static_cast<int>(mesh.vertices.size());
                    mesh.vertices.push_back(p_[static_cast<std::size_t>(f.v[k])]);
                }
                t[k] = r;
            }
            mesh.triangles.push_back(t);
        }
        return mesh;
    }

private:
    // Dead faces stay in faces_ with alive cleared, so that the ids held by the edge map and the
    // work lists don't shift.
    struct Face {
        // Corners run counter-clockwise seen from outside, so the normal points out of the hull.
        int v[3];
        Vector3d n;
        // Plane offset: a point x lies on the face's plane when n.dot(x) equals d.
        double d;
        std::vector<int> outside;
        // Index of the farthest point in `outside`, or -1 while that list is empty. Both are
        // filled together in assign.
        int furthest = -1;
        double furthest_distance = 0.0;
        bool alive = true;
    };

    // Packs the direction too: key(1, 2) is 1 * 2^32 + 2 and key(2, 1) is 2 * 2^32 + 1, so the two
    // faces sharing an edge have separate entries.
    static std::uint64_t key(int a, int b) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
    }

    // Signed distance to the face's plane, positive on the outer side; it relies on n having unit
    // length.
    double distance(const Face& f, int point) const { return f.n.dot(p_[static_cast<std::size_t>(point)]) - f.d; }

    int makeFace(int a, int b, int c) {
        Face f;
        f.v[0] = a;
        f.v[1] = b;
        f.v[2] = c;
        const Vector3d& pa = p_[static_cast<std::size_t>(a)];
        Vector3d n = (p_[static_cast<std::size_t>(b)] - pa).cross(p_[static_cast<std::size_t>(c)] - pa);
        const double norm = n.norm();
        // A sliver face keeps a zero normal: nothing is ever above it, so it is never replaced.
        f.n = norm > 0.0 ? Vector3d(n / norm) : Vector3d::Zero();
        f.d = f.n.dot(pa);
        const int id = static_cast<int>(faces_.size());
        faces_.push_back(std::move(f));
        // The edges are stored in the face's own direction. The neighbour across a-b holds the
        // same edge as b-a, which is what addPoint looks up.
        edges_[key(a, b)] = id;
        edges_[key(b, c)] = id;
        edges_[key(c, a)] = id;
        return id;
    }

    // Gives every point to the face (from `first_face` on) it lies farthest above; points
    // above none of them are inside the hull and dropped.
    void assign(const std::vector<int>& points, std::size_t first_face) {
        for (int point : points) {
            int best = -1;
            // Starting at eps_ means a point must clear a plane by more than the rounding
            // tolerance. Points on the surface, duplicates of corners included, find no face and
            // are dropped.
            double best_distance = eps_;
            for (std::size_t fi = first_face; fi < faces_.size(); ++fi) {
                if (!faces_[fi].alive) continue;
                const double dist = distance(faces_[fi], point);
                if (dist > best_distance) {
                    best_distance = dist;
                    best = static_cast<int>(fi);
                }
            }
            if (best < 0) continue;
            Face& f = faces_[static_cast<std::size_t>(best)];
            f.outside.push_back(point);
            if (best_distance > f.furthest_distance) {
                f.furthest_distance = best_distance;
                f.furthest = point;
            }
        }
    }

    // Adds the farthest point of start_face, the eye: finds the faces it can see, removes them,
    // and closes the hole with triangles from its rim to the eye. start_face must be alive and
    // have outside points.
    void addPoint(int start_face) {
        const int eye = faces_[static_cast<std::size_t>(start_face)].furthest;
        // A new stamp makes all earlier marks stale at once, so the state arrays need no clearing.
        // Resized entries carry stamp 0, which never matches because the first call already uses
        // 1.
        ++stamp_;
        if (state_.size() < faces_.size()) {
            state_.resize(faces_.size() * 2, 0);
            state_stamp_.resize(faces_.size() * 2, 0);
        }
        auto mark = [&](int f, int s) {
            state_[static_cast<std::size_t>(f)] = s;
            state_stamp_[static_cast<std::size_t>(f)] = stamp_;
        };
        auto stateOf = [&](int f) {
            return state_stamp_[static_cast<std::size_t>(f)] == stamp_ ? state_[static_cast<std::size_t>(f)] : 0;
        };
        constexpr int kVisible = 1, kHidden = 2;

        visible_.clear();
        horizon_.clear();
        visible_.push_back(start_face);
        mark(start_face, kVisible);
        // Flood fill across edges: visible_ is both the result and the queue, and grows while it
        // is walked.
        for (std::size_t k = 0; k < visible_.size(); ++k) {
            const Face& f = faces_[static_cast<std::size_t>(visible_[k])];
            for (int e = 0; e < 3; ++e) {
                const int a = f.v[e], b = f.v[(e + 1) % 3];
                // at() throws if the neighbour is missing, so each edge of a live face needs its
                // reverse in the map.
                const int g = edges_.at(key(b, a));
                int s = stateOf(g);
                if (s == 0) {
                    s = distance(faces_[static_cast<std::size_t>(g)], eye) > eps_ ? kVisible : kHidden;
                    mark(g, s);
                    if (s == kVisible) visible_.push_back(g);
                }
                // An edge between a visible and a hidden face is on the horizon. It keeps the
                // visible face's direction, so the new triangle on it is oriented outward as well.
                if (s == kHidden) horizon_.emplace_back(a, b);
            }
        }

        orphans_.clear();
        for (int fi : visible_) {
            Face& f = faces_[static_cast<std::size_t>(fi)];
            f.alive = false;
            // The eye becomes a corner of the hull, so it must not be handed out again.
            for (int point : f.outside)
                if (point != eye) orphans_.push_back(point);
            f.outside.clear();
            f.outside.shrink_to_fit();
            // Has to happen before the new faces are made: they register the horizon edges under
            // the same keys, and erasing later would remove them.
            for (int e = 0; e < 3; ++e) edges_.erase(key(f.v[e], f.v[(e + 1) % 3]));
        }
        const std::size_t first_new = faces_.size();
        for (const auto& [a, b] : horizon_) makeFace(a, b, eye);
        assign(orphans_, first_new);
    }

    const std::vector<Vector3d>& p_;
    double eps_;
    std::vector<Face> faces_;
    std::unordered_map<std::uint64_t, int> edges_;
    std::vector<int> state_, state_stamp_;
    int stamp_ = 0;
    std::vector<int> visible_, orphans_;
    std::vector<std::pair<int, int>> horizon_;
};

// Outline of a flat cloud (all points within eps of the plane through p0 with normal n),
// triangulated as a fan on both sides.
ConvexMesh flatHull(const std::vector<Vector3d>& p, const Vector3d& origin, const Vector3d& u, const Vector3d& n,
                    double eps) {
    // With u a unit vector in the plane, u, v and n are right-handed, so a left turn in (u, v) is
    // counter-clockwise seen from the tip of n.
    const Vector3d v = n.cross(u);
    std::vector<Eigen::Vector2d> q(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) q[i] = Eigen::Vector2d((p[i] - origin).dot(u), (p[i] - origin).dot(v));
    std::vector<int> order(p.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const auto& qa = q[static_cast<std::size_t>(a)];
        const auto& qb = q[static_cast<std::size_t>(b)];
        return qa.x() < qb.x() || (qa.x() == qb.x() && qa.y() < qb.y());
    });
    // Twice the signed area of triangle o, a, b; positive for a left turn.
    auto turn = [&](int o, int a, int b) {
        const Eigen::Vector2d da = q[static_cast<std::size_t>(a)] - q[static_cast<std::size_t>(o)];
        const Eigen::Vector2d db = q[static_cast<std::size_t>(b)] - q[static_cast<std::size_t>(o)];
        return da.x() * db.y() - da.y() * db.x();
    };
    // Andrew's monotone chain; a left turn must exceed eps * length to count, so collinear
    // points are dropped.
    std::vector<int> chain;
    const double area_eps = eps * (q[static_cast<std::size_t>(order.back())] - q[static_cast<std::size_t>(order.front())]).norm();
    for (int idx : order) {
        while (chain.size() >= 2 && turn(chain[chain.size() - 2], chain.back(), idx) <= area_eps) chain.pop_back();
        chain.push_back(idx);
    }
    const std::size_t lower_size = chain.size();
    // The way back gives the other side. It skips the last sorted point, which already ends the
    // chain, and lower_size keeps that point from being popped.
    for (auto it = order.rbegin() + 1; it != order.rend(); ++it) {
        while (chain.size() > lower_size && turn(chain[chain.size() - 2], chain.back(), *it) <= area_eps)
            chain.pop_back();
        chain.push_back(*it);
    }
    chain.pop_back();  // the first point again
    ConvexMesh mesh;
    for (int idx : chain) mesh.vertices.push_back(p[static_cast<std::size_t>(idx)]);
    const int m = static_cast<int>(chain.size());
    // m corners give m - 2 triangles a side. Four corners yield (0,1,2) and (0,2,3) facing along
    // n, each with its reversed twin.
    for (int k = 1; k + 1 < m; ++k) {
        mesh.triangles.emplace_back(0, k, k + 1);
        mesh.triangles.emplace_back(0, k + 1, k);
    }
    return mesh;
}

}  // namespace

ConvexMesh convexHull(const std::vector<Eigen::Vector3d>& points) {
    if (points.empty()) throw InvalidArgumentError("Cannot build the convex hull of an empty point set");
    Vector3d lo = points.front(), hi = points.front();
    for (const Vector3d& point : points) {
        if (!point.allFinite()) throw InvalidArgumentError("Cannot build a convex hull of points that are not finite");
        lo = lo.cwiseMin(point);
        hi = hi.cwiseMax(point);
    }
    // A unit cube with a corner at the origin gets eps = 1e-10 * (1 + 1) = 2e-10; moved 1000 along
    // x, it gets 1e-10 * (1 + 1001), about 1e-7.
    const Vector3d extent = hi - lo;
    // Distances below eps count as zero: the scale of the cloud and of its position both
    // bound the rounding error of a plane test.
    const double eps = 1e-10 * (extent.maxCoeff() + lo.cwiseAbs().cwiseMax(hi.cwiseAbs()).maxCoeff());

    // The longest side of the bounding box gives the best-conditioned first edge. On a tie the
    // lowest index wins.
    int axis = 0;
    extent.maxCoeff(&axis);
    int i0 = 0, i1 = 0;
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
        if (points[static_cast<std::size_t>(i)][axis] < points[static_cast<std::size_t>(i0)][axis]) i0 = i;
        if (points[static_cast<std::size_t>(i)][axis] > points[static_cast<std::size_t>(i1)][axis]) i1 = i;
    }
    const Vector3d& p0 = points[static_cast<std::size_t>(i0)];
    if (extent[axis] <= eps) return ConvexMesh{{p0}, {}};

    const Vector3d dir = (points[static_cast<std::size_t>(i1)] - p0).normalized();
    int i2 = -1;
    double best = eps;
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
        // dir has unit length, so the cross product's norm is the distance from the line.
        const double d = (points[static_cast<std::size_t>(i)] - p0).cross(dir).norm();
        if (d > best) {
            best = d;
            i2 = i;
        }
    }
    if (i2 < 0) return ConvexMesh{{p0, points[static_cast<std::size_t>(i1)]}, {}};

    // The third point is more than eps off the line, so this cross product isn't zero and can be
    // normalized.
    const Vector3d normal = dir.cross(points[static_cast<std::size_t>(i2)] - p0).normalized();
    int i3 = -1;
    best = eps;
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
        const double d = std::abs((points[static_cast<std::size_t>(i)] - p0).dot(normal));
        if (d > best) {
            best = d;
            i3 = i;
        }
    }
    if (i3 < 0) return flatHull(points, p0, dir, normal, eps);

    // The fourth point is off the plane by more than eps, which gives run its non-zero volume.
    QuickHull hull(points, eps);
    hull.run(i0, i1, i2, i3);
    return hull.result();
}

}  // namespace tarvelkin::kinematics

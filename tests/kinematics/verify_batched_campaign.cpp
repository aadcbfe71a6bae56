// Opt-in re-verification of the whole-list collision and distance queries against a brute-force
// computation written here from the sphere definitions (and against the pair-by-pair queries for
// other shapes), on every quilo model, full and reduced. Skips unless TARVELKIN_VERIFY_BATCHED=1:
//   TARVELKIN_VERIFY_BATCHED=1 build/tests/test_kinematics --gtest_filter='VerifyBatched.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/geometry.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tests/kinematics/kinematics_test_util.hpp"

namespace {

namespace kin = tarvelkin::kinematics;
namespace fs = std::filesystem;

// Only the exact value "1" enables the tests; unset, "0" or "true" leaves them skipped. The null
// check has to come first, because building a std::string from a null pointer is undefined.
bool enabled() {
    const char* v = std::getenv("TARVELKIN_VERIFY_BATCHED");
    return v != nullptr && std::string(v) == "1";
}

// Builds 34 names: 6 for head and torso, 11 hand joints for each of two sides (such as "L_ff_j1"),
// and 6 for wheels. A name that a model lacks does no harm, since setups() looks each one up
// before asking for its id.
std::vector<std::string> lockedJoints() {
    std::vector<std::string> names = {"head_j1", "head_j2", "head_j3", "torso_j1", "torso_j2", "torso_j3"};
    for (const char* side : {"L", "R"})
        for (const char* joint : {"ff_j1", "ff_j2", "mf_j1", "mf_j2", "rf_j1", "rf_j2", "lf_j1", "lf_j2", "th_j0",
                                  "th_j1", "th_j2"})
            names.push_back(std::string(side) + "_" + joint);
    for (const char* wheel : {"B_wheel_j1", "B_wheel_j2", "L_wheel_j1", "L_wheel_j2", "R_wheel_j1", "R_wheel_j2"})
        names.push_back(wheel);
    return names;
}

struct RobotCase {
    // More than a label: the tests search it for "collision_spheres", which comes from the URDF
    // file name, to decide how many trials to run and whether the sphere-only checks apply.
    // Changing how it is composed changes what gets tested.
    std::string what;
    kin::Model model;
    kin::GeometryModel geom;
};

// Yields up to three cases for each URDF found: the full model with the SRDF's pairs removed, the
// full model with every pair, and the reduced model. Without an SRDF the first is left out and the
// reduced model keeps every pair. A URDF that does not exist is skipped, so the list covers the
// robots present on disk.
std::vector<RobotCase> setups() {
    std::vector<RobotCase> out;
    const fs::path root = fs::path(TARVELKIN_REPO_ROOT) / "halvorn_urdf/robots/humanoid";
    for (const char* robot : {"quilo_1", "quilo_rc1", "quilo_rc2"}) {
        for (const char* file : {"quilo.collision_spheres.urdf", "quilo.urdf"}) {
            const fs::path urdf = root / robot / file;
            const fs::path srdf = root / robot / "quilo.srdf";
            if (!fs::exists(urdf)) continue;
            auto [full, full_geom] = kin::buildModelsFromUrdf(urdf);
            std::vector<int> ids;
            for (const auto& name : lockedJoints())
                if (full.existJointName(name)) ids.push_back(full.getJointId(name));
            // The listed joints are frozen at the neutral configuration. Pairs are added to both
            // geometry models only after this step, so each gets a complete list of its own before
            // the SRDF takes any away.
            auto [reduced, reduced_geom] = kin::buildReducedModel(full, full_geom, ids, kin::neutral(full));
            full_geom.addAllCollisionPairs();
            reduced_geom.addAllCollisionPairs();
            if (fs::exists(srdf)) kin::removeCollisionPairs(reduced, reduced_geom, srdf);
            if (fs::exists(srdf)) {
                // The filtered list is made on a copy, and the model is copied into this case too,
                // because the unfiltered case below still needs both. That case moves them out, so
                // it has to come after this block.
                kin::GeometryModel listed = full_geom;
                kin::removeCollisionPairs(full, listed, srdf);
                out.push_back({std::string(robot) + "/" + file + " full, SRDF pairs", full, std::move(listed)});
            }
            out.push_back({std::string(robot) + "/" + file + " full", std::move(full), std::move(full_geom)});
            out.push_back({std::string(robot) + "/" + file + " reduced", std::move(reduced), std::move(reduced_geom)});
        }
    }
    return out;
}

// Brute-force placements and sphere distances, from the model's definitions only.
struct Brute {
    // The three vectors run in parallel and are indexed by position in geometryObjects, the same
    // index that a CollisionPair holds.
    std::vector<kin::SE3> oMg;
    std::vector<bool> sphere;
    // Stays 0.0 for any shape other than a sphere, so it means something only where the sphere
    // flag is set.
    std::vector<double> radius;
};

// Takes the joint placements from forwardKinematics and does the rest by hand: a geometry's world
// placement is its parent joint's placement times its fixed offset in that joint. The Data is
// local, so the caller's is left untouched and a reference can be computed between two queries.
Brute brute(const kin::Model& model, const kin::GeometryModel& geom, const Eigen::VectorXd& q) {
    kin::Data data(model);
    kin::forwardKinematics(model, data, q);
    Brute b;
    for (const auto& object : geom.geometryObjects) {
        b.oMg.push_back(data.oMi[static_cast<std::size_t>(object.parentJoint)] * object.placement);
        const auto* s = std::get_if<kin::Sphere>(&object.shape);
        b.sphere.push_back(s != nullptr);
        b.radius.push_back(s ? s->radius : 0.0);
    }
    return b;
}

struct BrutePair {
    bool valid = false;  // both spheres
    double d = 0.0;
    // Left uninitialised unless valid is true, so check that flag before reading them.
    Eigen::Vector3d p1, p2;
};

// The distance is measured between surfaces along the line of centres and goes negative on
// overlap. With radii 0.3 and 0.2, centres 1.0 apart give d = 0.5 and points at 0.3 and 0.8 along
// the line; centres 0.4 apart give d = -0.1, with the points at 0.3 and 0.2, so they have passed
// each other.
BrutePair brutePair(const Brute& b, const kin::CollisionPair& pair) {
    BrutePair r;
    if (!b.sphere[pair.first] || !b.sphere[pair.second]) return r;
    const Eigen::Vector3d c1 = b.oMg[pair.first].translation, c2 = b.oMg[pair.second].translation;
    const double r1 = b.radius[pair.first], r2 = b.radius[pair.second];
    const Eigen::Vector3d dv = c2 - c1;
    const double len = dv.norm();
    // Coincident centres have no direction, and dividing by zero would put NaN in both points, so
    // the X axis is used; the query under test must pick the same axis for its points to agree.
    // The explicit Vector3d gives both branches of the conditional one type.
    const Eigen::Vector3d n = len > 0 ? Eigen::Vector3d(dv / len) : Eigen::Vector3d::UnitX();
    r.valid = true;
    r.d = len - r1 - r2;
    r.p1 = c1 + r1 * n;
    r.p2 = c2 - r2 * n;
    return r;
}

// configurations grows once per checkAt call, while verdicts, ambiguous and colliding grow in both
// the full and the stop-at-first mode, so colliding can reach twice configurations.
struct Counts {
    std::size_t configurations = 0, verdicts = 0, ambiguous = 0, distances = 0, fcl_pairs = 0, colliding = 0;
};

// One configuration with the margins in `request`: every verdict (both modes), placement, distance,
// witness point and the closest pair against brute force (spheres) or pair-by-pair queries (other shapes).
void checkAt(const RobotCase& s, kin::GeometryData& gd, const std::vector<double>& margins, const Eigen::VectorXd& q,
             Counts& counts, const std::string& where) {
    const auto& pairs = s.geom.collisionPairs;
    const std::size_t n = pairs.size();
    // A fatal assertion leaves only this function, not the test that called it. A caller that
    // wants to stop has to ask HasFatalFailure().
    ASSERT_EQ(margins.size(), n);
    // The margins stay in gd after the return. That is harmless between calls because each call
    // overwrites the margin of every pair.
    for (std::size_t k = 0; k < n; ++k) gd.collisionRequests[k].security_margin = margins[k];
    kin::Data data(s.model);
    const Brute b = brute(s.model, s.geom, q);
    std::vector<BrutePair> bp(n);
    for (std::size_t k = 0; k < n; ++k) bp[k] = brutePair(b, pairs[k]);
    // Reference for other shapes: pair by pair on separate data.
    kin::GeometryData single(s.geom);
    for (std::size_t k = 0; k < n; ++k) single.collisionRequests[k].security_margin = margins[k];
    // Places the reference geometries once at q. The pair-by-pair calls below take no
    // configuration and work from these placements, so this must come before them.
    kin::updateGeometryPlacements(s.model, data, s.geom, single, q);
    ++counts.configurations;

    // The stopping mode runs second on the same gd on purpose: a pair after the first hit must
    // then report no contact, even if the full run has just marked it as colliding.
    for (const bool stop : {false, true}) {
        const bool any = kin::computeCollisions(s.model, data, s.geom, gd, q, stop);
        for (std::size_t g = 0; g < b.oMg.size(); ++g) {
            ASSERT_LE((gd.oMg[g].translation - b.oMg[g].translation).norm(), 1e-12) << where << " oMg " << g;
            ASSERT_LE((gd.oMg[g].rotation - b.oMg[g].rotation).norm(), 1e-12) << where << " oMg rot " << g;
        }
        bool seen = false, ambiguous_before = false;
        for (std::size_t k = 0; k < n; ++k) {
            bool expected;
            bool ambiguous = false;
            if (bp[k].valid) {
                // Contact includes equality. With a margin of 0.05 a gap of 0.04 counts as
                // contact; with a margin of -0.01 the spheres must overlap by at least 0.01.
                expected = bp[k].d <= margins[k];
                // This close to the margin, rounding in two separate computations may fall either
                // way, so such a pair is counted but not judged.
                ambiguous = std::abs(bp[k].d - margins[k]) < 1e-9;
            } else {
                expected = kin::computeCollision(s.geom, single, k);
                ++counts.fcl_pairs;
            }
            if (stop) {
                if (ambiguous_before) break;  // which pair is first depends on the rounding
                // In stopping mode only the first hit is reported: pairwise answers of no, yes,
                // yes become no, yes, no.
                expected = expected && !seen;
            }
            if (ambiguous) {
                ++counts.ambiguous;
                ambiguous_before = true;
                seen = seen || gd.collisionResults[k].isCollision();
                continue;
            }
            ++counts.verdicts;
            EXPECT_EQ(gd.collisionResults[k].isCollision(), expected)
                << where << (stop ? " stop" : " all") << " pair " << k << " (" << pairs[k].first << ","
                << pairs[k].second << ") d " << bp[k].d << " margin " << margins[k];
            seen = seen || expected;
        }
        // The overall answer is compared only when every pair had a clear verdict, since one
        // undecided pair could tip it.
        if (!ambiguous_before) {
            EXPECT_EQ(any, seen) << where << (stop ? " stop" : " all");
        }
        counts.colliding += any;
    }

    // Distances at q and at the placements, against brute force / pair by pair.
    kin::GeometryData at_q(s.geom);
    const std::size_t closest = kin::computeDistances(s.model, data, s.geom, at_q, q);
    // Repeats the query on the data that has just served collision calls with margins. The exact
    // comparison with at_q below shows that neither the margins nor the earlier results leak into
    // distances.
    kin::computeDistances(s.model, data, s.geom, gd, q);
    std::size_t best = n;
    double best_d = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        double ref;
        if (bp[k].valid) {
            ref = bp[k].d;
            EXPECT_NEAR(at_q.distanceResults[k].min_distance, ref, 1e-12) << where << " dist " << k;
            EXPECT_LE((at_q.distanceResults[k].nearest_points[0] - bp[k].p1).norm(), 1e-12) << where << " p1 " << k;
            EXPECT_LE((at_q.distanceResults[k].nearest_points[1] - bp[k].p2).norm(), 1e-12) << where << " p2 " << k;
        } else {
            // This call also fills the nearest points in single.distanceResults[k], which are read
            // just below, so it has to run first.
            ref = kin::computeDistance(s.geom, single, k);
            EXPECT_EQ(at_q.distanceResults[k].min_distance, ref) << where << " fcl dist " << k;
            EXPECT_EQ(at_q.distanceResults[k].nearest_points[0], single.distanceResults[k].nearest_points[0]) << where;
            EXPECT_EQ(at_q.distanceResults[k].nearest_points[1], single.distanceResults[k].nearest_points[1]) << where;
        }
        EXPECT_EQ(gd.distanceResults[k].min_distance, at_q.distanceResults[k].min_distance) << where << " gd " << k;
        // Strict comparison keeps the earliest of equal distances. The library may choose another
        // pair on a tie, so the check at the end compares the distance at its index and not the
        // index itself.
        if (ref < best_d) {
            best_d = ref;
            best = k;
        }
        ++counts.distances;
    }
    if (n == 0) {
        // With no pairs there is no closest one, and the query must return 0, which is not a
        // usable index here.
        EXPECT_EQ(closest, 0u) << where;
    } else {
        ASSERT_LT(closest, n) << where;
        EXPECT_NEAR(at_q.distanceResults[closest].min_distance, best_d, 1e-12) << where << " closest " << closest
                                                                              << " brute " << best;
    }
}

// Returns one margin per pair. Kind 0 is all zero and draws nothing from rng, so the choice of
// kind also affects which random numbers follow.
std::vector<double> randomMargins(std::size_t n, std::mt19937& rng, int kind) {
    std::vector<double> m(n);
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& v : m) {
        switch (kind) {
            case 0: v = 0.0; break;
            // Spreads the margins evenly from -0.05 up to 0.05.
            case 1: v = -0.05 + 0.1 * u(rng); break;
            // Random sign, with a size spread evenly over powers of ten from 1e-6 to about 3.16. A
            // draw of 0.5 for the exponent gives 10^-2.75, roughly 0.0018.
            case 2: v = (u(rng) < 0.5 ? -1 : 1) * std::pow(10.0, -6 + 6.5 * u(rng)); break;  // incl. large
            default: v = u(rng) < 0.1 ? 3.0 : -0.3 * u(rng); break;  // a few huge among negative ones
        }
    }
    return m;
}

TEST(VerifyBatched, QueriesAgreeWithBruteForceOnEveryModel) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_BATCHED=1";
    const int per_model = std::getenv("TARVELKIN_VERIFY_N") ? std::atoi(std::getenv("TARVELKIN_VERIFY_N")) : 300;
    for (RobotCase& s : setups()) {
        const bool shapes = s.what.find("collision_spheres") == std::string::npos;
        // Models with other shapes run a tenth of the trials, 30 for the default 300. The division
        // is integral, so a setting below 10 gives them none.
        const int trials = shapes ? per_model / 10 : per_model;
        // Seeded afresh for each model, so a trial named in a failure message comes out the same
        // whichever other models are present.
        std::mt19937 rng(424242);
        Counts c;
        // One data object serves all the trials of a model, so each query also has to cope with
        // what the previous ones left in it.
        kin::GeometryData gd(s.geom);
        for (int t = 0; t < trials && !HasFatalFailure(); ++t) {
            Eigen::VectorXd q = kin_test::randomConfiguration(s.model, rng);
            const std::string where = s.what + " t" + std::to_string(t);
            const std::size_t n = s.geom.collisionPairs.size();
            checkAt(s, gd, randomMargins(n, rng, t % 4), q, c, where);
            // Near contact: bisect towards a second configuration on the sphere distance of the closest pair.
            const Eigen::VectorXd q2 = kin_test::randomConfiguration(s.model, rng);
            Eigen::VectorXd lo = q, hi = q2;
            // Smallest sphere distance at x, or infinity if no pair joins two spheres. In that
            // case both ends count as clear and the bisection is skipped.
            auto minDist = [&](const Eigen::VectorXd& x) {
                const Brute b = brute(s.model, s.geom, x);
                double m = std::numeric_limits<double>::infinity();
                for (const auto& p : s.geom.collisionPairs) {
                    const BrutePair r = brutePair(b, p);
                    if (r.valid) m = std::min(m, r.d);
                }
                return m;
            };
            // Bisection needs one end in contact and the other clear; otherwise there may be no
            // crossing between them.
            const bool lo_in = minDist(lo) <= 0, hi_in = minDist(hi) <= 0;
            if (lo_in != hi_in && !shapes) {
                // Each step halves the segment and moves the end whose state the midpoint shares,
                // so lo keeps the state of q and hi that of q2. After 40 steps the gap has shrunk
                // by 2^40, about 1e12, which leaves both ends practically at first contact. Which
                // of them is the colliding one depends on the draw.
                for (int i = 0; i < 40; ++i) {
                    const Eigen::VectorXd mid = 0.5 * (lo + hi);
                    ((minDist(mid) <= 0) == lo_in ? lo : hi) = mid;
                }
                checkAt(s, gd, std::vector<double>(n, 0.0), lo, c, where + " near-contact lo");
                // At margin zero the touching pair tends to land in the 1e-9 band that is skipped.
                // Shifting the margin by 1e-7, a hundred times that band, gives it a definite
                // verdict: contact with the positive margin, none with the negative one.
                checkAt(s, gd, std::vector<double>(n, 1e-7), hi, c, where + " near-contact hi +1e-7");
                checkAt(s, gd, std::vector<double>(n, -1e-7), lo, c, where + " near-contact lo -1e-7");
            }
            // Margins at each pair's own distance, just above and below.
            if (!shapes) {
                const Brute b = brute(s.model, s.geom, q);
                std::vector<double> m(n);
                for (std::size_t k = 0; k < n; ++k) {
                    const BrutePair r = brutePair(b, s.geom.collisionPairs[k]);
                    // Alternate pairs get a margin just above or just below their own distance.
                    // For d = 0.2, 0.200001 must give contact and 0.199999 must not. Adding t
                    // swaps the two groups from trial to trial, and 1e-6 is well clear of the
                    // ambiguous band.
                    m[k] = r.d + ((k + t) % 2 ? 1e-6 : -1e-6);
                }
                checkAt(s, gd, m, q, c, where + " margins at distance");
            }
        }
        std::printf("[campaign] %s: pairs %zu, configurations %zu, verdicts %zu (ambiguous skipped %zu), distances %zu, "
                    "fcl verdicts %zu, colliding calls %zu\n",
                    s.what.c_str(), s.geom.collisionPairs.size(), c.configurations, c.verdicts, c.ambiguous,
                    c.distances, c.fcl_pairs, c.colliding);
    }
}

TEST(VerifyBatched, PairListEditsCopiesMovesAndReuse) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_BATCHED=1";
    std::vector<RobotCase> all = setups();
    std::size_t cases = 0;
    for (RobotCase& s : all) {
        // The other models are skipped here but stay in the list, because the cross-model part
        // further down uses all of them.
        if (s.what.find("collision_spheres") == std::string::npos) continue;
        std::mt19937 rng(777);
        const std::vector<kin::CollisionPair> original = s.geom.collisionPairs;
        Counts c;
        kin::GeometryData gd(s.geom);
        for (int t = 0; t < 60; ++t) {
            const std::string where = s.what + " edit t" + std::to_string(t);
            const Eigen::VectorXd q = kin_test::randomConfiguration(s.model, rng);
            auto& pairs = s.geom.collisionPairs;
            // The four edits run in a fixed cycle that matters. Shuffling and replacing keep the
            // pair count, so the old gd must notice by itself that the pairs have changed;
            // replacing can also list a pair twice, so results go by position. Shrinking then
            // needs new data, and restoring the full list prepares the next round.
            const int kind = t % 4;
            if (kind == 0) {
                std::shuffle(pairs.begin(), pairs.end(), rng);  // reordered, same data
            } else if (kind == 1) {
                // Replaced in place with pairs from the whole list.
                for (int i = 0; i < 10 && !pairs.empty(); ++i)
                    pairs[rng() % pairs.size()] = original[rng() % original.size()];
            } else if (kind == 2) {
                // Removed (new count): the old data must be refused, new data must be right.
                const std::size_t keep = pairs.size() / 2 + rng() % (pairs.size() / 2 + 1);
                // keep lies between half the list and twice that half: 10 pairs leave 5 to 10.
                // Adding 1 to the divisor prevents a modulo by zero on a very short list.
                pairs.resize(keep);
                // The list may have kept its full length, and then the old data still fits and no
                // refusal is due.
                if (keep != gd.collisionResults.size()) {
                    kin::Data data(s.model);
                    EXPECT_THROW(kin::computeCollisions(s.model, data, s.geom, gd, q, false), tarvelkin::RuntimeError)
                        << where;
                    EXPECT_THROW(kin::computeDistances(s.model, data, s.geom, gd, q), tarvelkin::RuntimeError) << where;
                }
                gd = kin::GeometryData(s.geom);  // move-assigned
            } else {
                // Added (all pairs back, in original order) into a copy-assigned data.
                pairs = original;
                kin::GeometryData fresh(s.geom);
                kin::GeometryData copy(fresh);
                // fresh and copy are destroyed at the end of this branch, so gd must hold
                // everything it needs by itself.
                gd = copy;
            }
            checkAt(s, gd, randomMargins(pairs.size(), rng, t % 4), q, c, where);
            // A copy keeps working independently after the original is changed.
            kin::GeometryData copy(gd);
            // Built from a copy of data that has already answered queries, then used at another
            // configuration with other margins. Going back to gd at q afterwards shows that the
            // two share no state.
            kin::GeometryData moved(std::move(copy));
            checkAt(s, moved, randomMargins(pairs.size(), rng, 1), kin_test::randomConfiguration(s.model, rng), c, where + " moved copy");
            checkAt(s, gd, randomMargins(pairs.size(), rng, 2), q, c, where + " original after copy");
            ++cases;
        }
        // The loops below compare pair counts across all the cases, so the edited list must be put
        // back first.
        s.geom.collisionPairs = original;
        std::printf("[campaign] %s edits: configurations %zu verdicts %zu\n", s.what.c_str(), c.configurations, c.verdicts);
    }
    // Data made for one model used with another: refused (different counts), or answering for the
    // model it is handed (same counts), never a wrong answer.
    std::mt19937 rng(4242);
    std::size_t same = 0;
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = 0; b < all.size(); ++b) {
            if (a == b) continue;
            kin::GeometryData gd(all[a].geom);
            kin::Data data(all[b].model);
            const Eigen::VectorXd q = kin::neutral(all[b].model);
            // Number of geometries and number of pairs are what decides between the two outcomes:
            // if both match, the data must adapt to the new model; if either differs, it must be
            // refused.
            const bool same_counts = all[a].geom.ngeoms() == all[b].geom.ngeoms() &&
                                     all[a].geom.collisionPairs.size() == all[b].geom.collisionPairs.size();
            if (same_counts) {
                // Same counts: the data re-derives from the model it is handed and answers as its own
                // data does, at a random configuration and at neutral.
                const std::string where = all[a].what + " data used for " + all[b].what;
                // Data made for the right model supplies the expected answers. Both objects go
                // through the same calls at the same configurations, so a difference can come only
                // from what gd kept of its first model.
                kin::GeometryData own(all[b].geom);
                for (const Eigen::VectorXd& at : {q, kin_test::randomConfiguration(all[b].model, rng)}) {
                    const bool reused = kin::computeCollisions(all[b].model, data, all[b].geom, gd, at, false);
                    const bool right = kin::computeCollisions(all[b].model, data, all[b].geom, own, at, false);
                    EXPECT_EQ(reused, right) << where;
                    for (std::size_t k = 0; k < own.collisionResults.size(); ++k)
                        EXPECT_EQ(gd.collisionResults[k].collision, own.collisionResults[k].collision) << where << " pair " << k;
                    kin::computeDistances(all[b].model, data, all[b].geom, gd, at);
                    kin::computeDistances(all[b].model, data, all[b].geom, own, at);
                    for (std::size_t k = 0; k < own.distanceResults.size(); ++k)
                        EXPECT_EQ(gd.distanceResults[k].min_distance, own.distanceResults[k].min_distance) << where << " pair " << k;
                }
                ++same;
                ++cases;
                continue;
            }
            // The geometry count can differ here as well as the pair count, and any
            // tarvelkin::Error is accepted as a refusal.
            EXPECT_THROW(kin::computeCollisions(all[b].model, data, all[b].geom, gd, q, false), tarvelkin::Error)
                << all[a].what << " data used for " << all[b].what;
            EXPECT_THROW(kin::computeDistances(all[b].model, data, all[b].geom, gd, q), tarvelkin::Error)
                << all[a].what << " data used for " << all[b].what;
            ++cases;
        }
    }
    std::printf("[campaign] edit/copy/reuse cases %zu (of them same-count reuse %zu)\n", cases, same);
}

// A query may either throw a tarvelkin::Error or answer, but an answer is accepted only where the
// placements it rests on are finite. The test therefore does not demand a throw for each bad
// value.
TEST(VerifyBatched, NonFiniteOrHugeConfigurationsAreRefused) {
    if (!enabled()) GTEST_SKIP() << "set TARVELKIN_VERIFY_BATCHED=1";
    std::size_t cases = 0;
    for (RobotCase& s : setups()) {
        std::mt19937 rng(99);
        // Kept across all the bad values, so queries also run on data whose previous call was
        // refused.
        kin::GeometryData gd(s.geom);
        kin::Data data(s.model);
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), 1e300, -1e200, 1e20}) {
            // Spoils one coordinate at a time and leaves the others random, so a check that misses
            // a single joint cannot hide behind another joint's bad value.
            for (int i = 0; i < s.model.nq; ++i) {
                Eigen::VectorXd q = kin_test::randomConfiguration(s.model, rng);
                q(i) = bad;
                const std::string where = s.what + " q(" + std::to_string(i) + ")=" + std::to_string(bad);
                for (const bool stop : {false, true}) {
                    bool threw = false;
                    try {
                        const bool any = kin::computeCollisions(s.model, data, s.geom, gd, q, stop);
                        // An answer is acceptable only if it is the true one: all placements finite and equal to brute force.
                        const Brute b = brute(s.model, s.geom, q);
                        bool finite = true;
                        // For collisions every geometry must be finite, including those in no
                        // pair; the distance check below looks only at geometries that a pair
                        // uses.
                        for (const auto& m : b.oMg) finite = finite && m.translation.allFinite() && m.rotation.allFinite();
                        EXPECT_TRUE(finite) << where << " answered " << any << " at a non-finite placement";
                    } catch (const tarvelkin::Error& e) {
                        threw = true;
                        EXPECT_FALSE(std::string(e.what()).empty());
                    }
                    (void)threw;
                    ++cases;
                }
                try {
                    kin::computeDistances(s.model, data, s.geom, gd, q);
                    const Brute b = brute(s.model, s.geom, q);
                    // Only the listed pairs' geometries count: a joint no pair depends on may be anything.
                    bool finite = true;
                    for (const auto& p : s.geom.collisionPairs)
                        for (const std::size_t g : {p.first, p.second})
                            finite = finite && b.oMg[g].translation.allFinite() && b.oMg[g].rotation.allFinite();
                    EXPECT_TRUE(finite) << where << " distances answered at a non-finite placement";
                    // Finite placements do not guarantee this: a coordinate of 1e300 is finite,
                    // but its square overflows to infinity when a plain norm is taken.
                    for (const auto& r : gd.distanceResults) EXPECT_TRUE(std::isfinite(r.min_distance)) << where;
                } catch (const tarvelkin::Error&) {
                }
                ++cases;
            }
        }
    }
    std::printf("[campaign] non-finite cases %zu\n", cases);
}

}  // namespace

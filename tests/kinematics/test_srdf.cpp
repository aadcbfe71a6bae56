// Removing the collision pairs that an SRDF disables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/kinematics/urdf.hpp"
#include "tests/kinematics/geometry_test_models.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace geom_test;

std::string srdf(const std::string& name) { return std::string(TARVELKIN_TEST_FIXTURES) + "/collision/" + name; }

// base: g0; link_a: g1, g2; link_b: g3; link_c: g4 (each link on its own joint).
struct FourLinks {
    kin::Model model = makeModel({{"ja", "link_a", 0}, {"jb", "link_b", 1}, {"jc", "link_c", 2}});
    kin::GeometryModel geom;
    FourLinks() {
        addShape(geom, model, "g0", "base", kin::Sphere{0.1});
        addShape(geom, model, "g1", "link_a", kin::Sphere{0.1});
        addShape(geom, model, "g2", "link_a", kin::Sphere{0.1});
        addShape(geom, model, "g3", "link_b", kin::Sphere{0.1});
        addShape(geom, model, "g4", "link_c", kin::Sphere{0.1});
        geom.addAllCollisionPairs();
    }
};

TEST(Srdf, RemovesThePairsBetweenDisabledLinksInEitherOrder) {
    FourLinks f;
    ASSERT_EQ(f.geom.collisionPairs.size(), 9u);  // 10 minus (g1, g2)
    // "link_a"-"link_b" matches pairs with the link_a geometry first; "link_c"-"base" matches
    // (g0, g4), whose first geometry is on base. The unknown link, the element without link2
    // and the enable_collisions element change nothing.
    tarvelkin::test_support::LogCapture log;
    kin::removeCollisionPairs(f.model, f.geom, srdf("four_links.srdf"));
    const std::vector<kin::CollisionPair> expected{{0, 1}, {0, 2}, {0, 3}, {1, 4}, {2, 4}, {3, 4}};
    EXPECT_EQ(f.geom.collisionPairs, expected);
    // The element without link2 is named by its line, and the unknown link, once, in a warning.
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"SRDF file " + srdf("four_links.srdf") +
                                                            ": the disable_collisions element on line 11 has no link2 "
                                                            "attribute and disables nothing",
                                                        "SRDF file " + srdf("four_links.srdf") +
                                                            " disables collisions of links that model 'test_robot' "
                                                            "does not have: ['no_such_link']"}));

    // Again: nothing more goes.
    kin::removeCollisionPairs(f.model, f.geom, srdf("four_links.srdf"));
    EXPECT_EQ(f.geom.collisionPairs, expected);
}

// An element that lacks a link disables nothing, so the pair its author meant stays active: each
// such element is named by its line, and the complete ones around it still apply.
TEST(Srdf, ElementsWithoutBothLinksAreNamedByTheirLine) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvelkin_srdf_lines_" + std::to_string(::getpid()) + ".srdf");
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n"
                           "<robot name=\"test_robot\">\n"
                           "  <disable_collisions link2=\"link_b\" reason=\"Adjacent\"/>\n"
                           "  <disable_collisions link1=\"link_a\" link2=\"link_b\"/>\n"
                           "\n"
                           "  <disable_collisions\n"
                           "      reason=\"Never\"/>\n"
                           "  <disable_collisions link1=\"link_c\"/>\n"
                           "</robot>\n";
    FourLinks f;
    tarvelkin::test_support::LogCapture log;
    kin::removeCollisionPairs(f.model, f.geom, path);
    const std::string file = "SRDF file " + path.string() + ": the disable_collisions element on line ";
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{file + "3 has no link1 attribute and disables nothing",
                                                        file + "6 has neither a link1 nor a link2 attribute and disables nothing",
                                                        file + "8 has no link2 attribute and disables nothing"}));
    // Only link_a - link_b went: (g1, g3) and (g2, g3).
    EXPECT_EQ(f.geom.collisionPairs, (std::vector<kin::CollisionPair>{{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 4}, {2, 4}, {3, 4}}));
    std::filesystem::remove(path);
}

TEST(Srdf, PairsStoredInReverseOrderAreRemovedToo) {
    FourLinks f;
    for (auto& pair : f.geom.collisionPairs) std::swap(pair.first, pair.second);
    kin::removeCollisionPairs(f.model, f.geom, srdf("four_links.srdf"));
    const std::vector<kin::CollisionPair> expected{{1, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {4, 3}};
    EXPECT_EQ(f.geom.collisionPairs, expected);
}

TEST(Srdf, FailuresLeaveThePairListUnchanged) {
    FourLinks f;
    f.geom.removeCollisionPair({0, 3});  // any list, not only the full one
    const auto before = f.geom.collisionPairs;

    const std::string missing = srdf("does_not_exist.srdf");
    try {
        kin::removeCollisionPairs(f.model, f.geom, missing);
        ADD_FAILURE() << "no error";
    } catch (const tarvelkin::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + missing);
    }
    EXPECT_EQ(f.geom.collisionPairs, before);

    for (const std::string name : {"malformed.srdf", "wrong_root.srdf"}) {
        try {
            kin::removeCollisionPairs(f.model, f.geom, srdf(name));
            ADD_FAILURE() << "no error for " << name;
        } catch (const tarvelkin::InvalidArgumentError& e) {
            EXPECT_NE(std::string(e.what()).find(srdf(name)), std::string::npos) << e.what();
        }
        EXPECT_EQ(f.geom.collisionPairs, before) << name;
    }
}

TEST(Srdf, TwoSpheresOnASliderFromUrdf) {
    const auto [model, urdf_geom] = kin::buildModelsFromUrdf(srdf("two_spheres_slider.urdf"));
    kin::GeometryModel geom = urdf_geom;
    ASSERT_EQ(geom.ngeoms(), 3u);
    EXPECT_TRUE(geom.collisionPairs.empty());
    geom.addAllCollisionPairs();  // slider and tip share the joint
    EXPECT_EQ(geom.collisionPairs, (std::vector<kin::CollisionPair>{{0, 1}, {0, 2}}));

    kin::Data data(model);
    kin::GeometryData all_pairs(geom);
    kin::computeDistances(model, data, geom, all_pairs, Eigen::VectorXd::Constant(1, 0.16));
    EXPECT_NEAR(all_pairs.distanceResults[0].min_distance, 0.01, 1e-12);
    EXPECT_NEAR(all_pairs.distanceResults[1].min_distance, 0.31, 1e-12);

    tarvelkin::test_support::LogCapture log;
    kin::removeCollisionPairs(model, geom, srdf("two_spheres_slider.srdf"));
    ASSERT_EQ(geom.collisionPairs, (std::vector<kin::CollisionPair>{{0, 1}}));
    EXPECT_TRUE(log.warnings().empty());  // every link it names is the model's
    kin::GeometryData geom_data(geom);
    for (const auto& [margin, expected] : {std::pair{0.0, false}, std::pair{0.02, true}}) {
        geom_data.collisionRequests[0].security_margin = margin;
        EXPECT_EQ(kin::computeCollisions(model, data, geom, geom_data, Eigen::VectorXd::Constant(1, 0.16)), expected)
            << margin;
    }
}

}  // namespace

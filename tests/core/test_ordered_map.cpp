/*
 * Checks that the map keeps its keys in insertion order through reassigning, erasing and adding
 * again, and how it reports a missing key.
 */
#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ordered_map.hpp"

using tarvelkin::OrderedMap;

TEST(OrderedMap, KeepsInsertionOrderAndPositionOnReassign) {
    OrderedMap<std::string, double> m;
    m.insert_or_assign("b", 1.0);
    m.insert_or_assign("a", 2.0);
    m["c"] = 3.0;
    m.insert_or_assign("b", 4.0);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(m.at("b"), 4.0);
    EXPECT_TRUE(m.erase("a"));
    EXPECT_FALSE(m.erase("a"));
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(m.at("c"), 3.0);  // index still right after erasing before it
    // An erased key loses its place and comes back at the end, unlike b, which was only
    // reassigned.
    m.insert_or_assign("a", 5.0);
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(OrderedMap, MissingKeyIsAKeyErrorWithTheQuotedName) {
    OrderedMap<std::string, double> m{{"x", 1.0}};
    try {
        (void)m.at("L_arm_j9");
        FAIL();
    } catch (const tarvelkin::KeyError& e) {
        EXPECT_STREQ(e.what(), "'L_arm_j9'");
    }
    // Here a missing key gives a null pointer, where at throws.
    EXPECT_EQ(m.find("nope"), nullptr);
}

TEST(OrderedMap, EqualityDependsOnOrder) {
    OrderedMap<std::string, int> a{{"x", 1}, {"y", 2}};
    // The same pairs as in a, but inserted the other way round, which is enough to make them
    // unequal.
    OrderedMap<std::string, int> b{{"y", 2}, {"x", 1}};
    EXPECT_FALSE(a == b);
    OrderedMap<std::string, int> c = a;
    EXPECT_TRUE(a == c);
}

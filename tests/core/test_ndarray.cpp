#include <gtest/gtest.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/ndarray.hpp"
#include "tarvelkin/utils/robot_utils.hpp"

using namespace tarvelkin;

// Readers index the values by the shape (a (3, 3) rotation reads nine values), so an array whose
// shape promises more values than it holds would be read past its end.
TEST(NDArray, ShapeMustHoldExactlyTheValuesGiven) {
    struct Case {
        std::vector<double> values;
        std::vector<std::size_t> shape;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {{1, 0, 0, 1}, {3, 3}, "An array of shape (3, 3) needs 9 values, got 4"},
        {{1, 2}, {3}, "An array of shape (3,) needs 3 values, got 2"},
        {{1, 2, 3, 4}, {3}, "An array of shape (3,) needs 3 values, got 4"},
        {{}, {}, "An array of shape () needs 1 value, got 0"},
        {{5.0}, {}, ""},
        {{}, {0, 4}, ""},
        {std::vector<double>(6, 0.0), {2, 3}, ""},
        {std::vector<double>(24, 0.0), {2, 3, 4}, ""},
    };
    for (const auto& c : cases) {
        try {
            const NDArray array(c.values, c.shape);
            EXPECT_EQ(c.message, "") << "accepted shape of " << c.shape.size() << " dimensions";
            EXPECT_EQ(array.size(), c.values.size());
        } catch (const InvalidArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(NDArray, RotationWhoseShapeOverstatesItsValuesIsRefused) {
    EXPECT_THROW(pose_from_position_rotation(NDArray{0, 0, 0}, NDArray({1, 0, 0, 1}, {3, 3})), InvalidArgumentError);
    EXPECT_THROW(apply_relative_pose(Eigen::Matrix4d::Identity(), RelativePose{.relative_rotation = NDArray({1, 0}, {3})}),
                 InvalidArgumentError);
}

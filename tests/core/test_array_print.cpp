/*
 * Pins the text that format_array and format_matrix give after start-up: at most four decimals,
 * entries padded to a common width, and long rows wrapped.
 */
#include <gtest/gtest.h>

#include "tarvelkin/core/array_print.hpp"
#include "tarvelkin/tarvelkin.hpp"

TEST(ArrayPrint, StartUpSetsFourDecimalsWithoutScientificNotation) {
    tarvelkin::ensure_started();
    Eigen::VectorXd v(3);
    v << 0.00001, 0.064, 1.0;
    EXPECT_EQ(tarvelkin::format_array(v), "[0.    0.064 1.   ]");
    Eigen::VectorXd w(3);
    w << -1.5, 2.0, 0.123456;
    EXPECT_EQ(tarvelkin::format_array(w), "[-1.5     2.      0.1235]");
    Eigen::VectorXd tiny(2);
    // The first value rounds to zero at four decimals, and its minus sign is dropped too.
    tiny << -0.00001, 3.0;
    EXPECT_EQ(tarvelkin::format_array(tiny), "[0. 3.]");
}

TEST(ArrayPrint, MatricesAndLongRowsWrap) {
    tarvelkin::ensure_started();
    Eigen::Matrix2d m;
    m << 1.0, 0.5, -0.25, 0.0;
    EXPECT_EQ(tarvelkin::format_matrix(m), "[[ 1.    0.5 ]\n [-0.25  0.  ]]");
    // Twenty values of six characters cannot fit in one line of 75, so the text has to wrap.
    Eigen::VectorXd many = Eigen::VectorXd::Constant(20, 0.1234);
    const std::string text = tarvelkin::format_array(many);
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(end - start, 75u);
    }
    EXPECT_NE(text.find('\n'), std::string::npos);
}

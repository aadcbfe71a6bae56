// Text of values inside messages, written the way the library's users read them everywhere:
// numbers in shortest round-trip form ("2.0", "0.064", "1e-05"), names quoted ('L_ee'),
// lists bracketed (['a', 'b']) and array shapes in parentheses ((5,), (4, 4)).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelkin::py {

// Shortest text that reads back to the same double; exponent form below 1e-4 and from 1e16.
std::string repr(double value);
std::string repr(int value);
std::string repr(long value);
std::string repr(long long value);
std::string repr(unsigned long value);
std::string repr(unsigned long long value);
std::string repr(bool value);  // "True" / "False"

// Fixed-point with `decimals` digits after the point, every digit of the value however large;
// "nan" for any NaN (whatever its sign bit), "inf" and "-inf" for the infinities.
std::string fixed(double value, int decimals);

// 'text', with backslashes and single quotes escaped.
std::string quote(std::string_view text);

// ['a', 'b']
std::string list(const std::vector<std::string>& names);
// [1.0, 2.5]
std::string list(const std::vector<double>& values);

// (5,) for one dimension, (4, 4) for two, () for none.
std::string shape(const std::vector<std::size_t>& dims);
std::string shape(std::initializer_list<std::size_t> dims);

}  // namespace tarvelkin::py

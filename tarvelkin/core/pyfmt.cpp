/*
 * Turns numbers, names, lists and shapes into message text. For a finite nonzero double, repr
 * takes the shortest digits from to_chars and places the decimal point itself, picking plain or
 * exponent form by the decimal exponent. The list functions write their elements with repr and
 * quote, so a change to either shows in lists too.
 */
#include "tarvelkin/core/pyfmt.hpp"

#include <charconv>
#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarvelkin::py {

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", value, decimals);
}

std::string repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // The two zeros compare equal, so only the sign bit tells -0.0 from 0.0.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // The shortest round-trip digits come from to_chars in scientific form: d.ddde[+-]XX.
    char buf[64];
    // to_chars writes no terminating null, so the text ends at res.ptr.
    auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto epos = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + epos + 1);
    std::string mantissa = sci.substr(0, epos);
    const bool negative = mantissa[0] == '-';
    if (negative) mantissa.erase(0, 1);
    // Digits without the point, to be read with the exponent: 0.064 arrives as "6.4e-02" and
    // becomes "64" with exponent -2.
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;

    std::string out = negative ? "-" : "";
    // 0.0001 (exponent -4) stays plain and 0.00001 becomes "1e-05"; at the other end 1e15 is
    // written out in full and 1e16 becomes "1e+16".
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        char ebuf[16];
        std::snprintf(ebuf, sizeof(ebuf), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + ebuf;
    }
    if (exponent < 0) {
        // For 0.064 the exponent -2 gives one zero after the point, then "64".
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return out;
    }
    // 1500.0 has digits "15" and int_len 4, so two zeros and ".0" are added; 12.5 has digits "125"
    // and int_len 2, so the point goes after "12".
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
    }
    return out;
}

std::string repr(int value) { return std::to_string(value); }
std::string repr(long value) { return std::to_string(value); }
std::string repr(long long value) { return std::to_string(value); }
std::string repr(unsigned long value) { return std::to_string(value); }
std::string repr(unsigned long long value) { return std::to_string(value); }
// Without this overload a bool would be promoted to int and print as 1 or 0.
std::string repr(bool value) { return value ? "True" : "False"; }

std::string quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // The backslash is escaped too, so that one in the text cannot be mistaken for the start
        // of an escape.
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote(names[i]);
    }
    return out + "]";
}

std::string list(const std::vector<double>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += repr(values[i]);
    }
    return out + "]";
}

std::string shape(const std::vector<std::size_t>& dims) {
    std::string out = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    if (dims.size() == 1) out += ",";
    return out + ")";
}

std::string shape(std::initializer_list<std::size_t> dims) { return shape(std::vector<std::size_t>(dims)); }

}  // namespace tarvelkin::py

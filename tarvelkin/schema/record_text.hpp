// Field-wise description of the configuration records.
//
// A record lists its fields once, in declaration order (base fields first), through a static
// `fields(self, visitor)`; from that one list come the record's text ("Name(field=value, ...)"),
// its field names, and its entry in the configuration-schema store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvelkin/core/ordered_map.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::schema {

// The generic lambda stands in for any visitor: a type qualifies when its fields() can be called
// with a callback taking a name and a value of whatever type.
template <typename T>
concept Record = requires(T& record) {
    { T::type_name } -> std::convertible_to<std::string_view>;
    T::fields(record, [](std::string_view, auto&) {});
};

inline std::string value_text(const std::string& v) { return py::quote(v); }
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the one to std::string.
inline std::string value_text(const char* v) { return py::quote(v); }
inline std::string value_text(double v) { return py::repr(v); }
inline std::string value_text(bool v) { return py::repr(v); }
inline std::string value_text(int v) { return py::repr(v); }
inline std::string value_text(const std::filesystem::path& v) { return "PosixPath(" + py::quote(v.string()) + ")"; }
// Being no template, this wins over the general vector overload below for lists of strings.
inline std::string value_text(const std::vector<std::string>& v) { return py::list(v); }

// Declared ahead of the bodies because these templates call each other for nested values, such as
// an optional holding a vector of records. Lookup through standard library types alone would not
// find overloads in this namespace.
template <typename T>
std::string value_text(const std::optional<T>& v);
template <typename T>
std::string value_text(const std::vector<T>& v);
template <typename K, typename V, typename H>
std::string value_text(const OrderedMap<K, V, H>& m);
template <Record T>
std::string record_text(const T& record);
template <Record T>
std::string value_text(const T& record) {
    return record_text(record);
}

// A present value is written bare, with nothing to show that it was optional.
template <typename T>
std::string value_text(const std::optional<T>& v) {
    if (!v) return "None";
    return value_text(*v);
}

template <typename T>
std::string value_text(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += value_text(v[i]);
    }
    return out + "]";
}

// Entries follow the map's own iteration order, and an empty map gives "{}".
template <typename K, typename V, typename H>
std::string value_text(const OrderedMap<K, V, H>& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : m) {
        if (!first) out += ", ";
        first = false;
        out += value_text(key) + ": " + value_text(value);
    }
    return out + "}";
}

// Two fields a = 1 and an empty optional b give "Name(a=1, b=None)"; a nested record comes back
// here through value_text.
template <Record T>
std::string record_text(const T& record) {
    std::string out = std::string(T::type_name) + "(";
    bool first = true;
    T::fields(record, [&](std::string_view name, const auto& value) {
        if (!first) out += ", ";
        first = false;
        out += std::string(name) + "=" + value_text(value);
    });
    return out + ")";
}

// (name, text of the value) for each field, in order.
template <Record T>
std::vector<std::pair<std::string, std::string>> field_texts(const T& record) {
    std::vector<std::pair<std::string, std::string>> out;
    T::fields(record, [&](std::string_view name, const auto& value) { out.emplace_back(name, value_text(value)); });
    return out;
}

// The values are ignored; a record is needed only because fields() takes one.
template <Record T>
std::vector<std::string> field_names(const T& record) {
    std::vector<std::string> out;
    T::fields(record, [&](std::string_view name, const auto&) { out.emplace_back(name); });
    return out;
}

}  // namespace tarvelkin::schema

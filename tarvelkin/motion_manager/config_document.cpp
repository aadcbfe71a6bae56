#include "tarvelkin/motion_manager/config_document.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <yaml-cpp/yaml.h>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin {
namespace {

// Plain scalars are typed by the YAML 1.1 rules a safe loader applies; quoted ones stay text.
ConfigDocument scalar(const YAML::Node& node) {
    ConfigDocument doc;
    const std::string& text = node.Scalar();
    if (node.Tag() == "!") {  // quoted
        doc.kind = ConfigDocument::Kind::String;
        doc.string_value = text;
        return doc;
    }
    static const std::regex null_re("~|null|Null|NULL|");
    static const std::regex true_re("yes|Yes|YES|true|True|TRUE|on|On|ON");
    static const std::regex false_re("no|No|NO|false|False|FALSE|off|Off|OFF");
    static const std::regex int_re("[-+]?(0|[1-9][0-9_]*)");
    static const std::regex hex_re("0x[0-9a-fA-F_]+");
    static const std::regex float_re("[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+");
    static const std::regex inf_re("[-+]?\\.(inf|Inf|INF)");
    static const std::regex nan_re("\\.(nan|NaN|NAN)");
    auto strip = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
        return s;
    };
    if (std::regex_match(text, null_re)) {
        doc.kind = ConfigDocument::Kind::Null;
    } else if (std::regex_match(text, true_re) || std::regex_match(text, false_re)) {
        doc.kind = ConfigDocument::Kind::Bool;
        doc.bool_value = std::regex_match(text, true_re);
    } else if (std::regex_match(text, int_re) || std::regex_match(text, hex_re)) {
        doc.kind = ConfigDocument::Kind::Int;
        try {
            doc.int_value = std::stoll(strip(text), nullptr, 0);
        } catch (const std::out_of_range&) {
            doc.kind = ConfigDocument::Kind::Float;
            doc.float_value = std::stod(strip(text));
        }
    } else if (std::regex_match(text, float_re) && text != "." && text != "+." && text != "-.") {
        doc.kind = ConfigDocument::Kind::Float;
        doc.float_value = std::stod(strip(text));
    } else if (std::regex_match(text, inf_re)) {
        doc.kind = ConfigDocument::Kind::Float;
        doc.float_value = text[0] == '-' ? -INFINITY : INFINITY;
    } else if (std::regex_match(text, nan_re)) {
        doc.kind = ConfigDocument::Kind::Float;
        doc.float_value = NAN;
    } else {
        doc.kind = ConfigDocument::Kind::String;
        doc.string_value = text;
    }
    return doc;
}

ConfigDocument convert(const YAML::Node& node) {
    ConfigDocument doc;
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            return scalar(node);
        case YAML::NodeType::Sequence:
            doc.kind = ConfigDocument::Kind::List;
            for (const auto& item : node) doc.items.push_back(convert(item));
            return doc;
        case YAML::NodeType::Map:
            doc.kind = ConfigDocument::Kind::Map;
            for (const auto& entry : node) {
                const std::string key = entry.first.Scalar();
                auto it = std::find_if(doc.entries.begin(), doc.entries.end(), [&](const auto& e) { return e.first == key; });
                if (it != doc.entries.end())
                    it->second = convert(entry.second);  // a repeated key: the later value wins
                else
                    doc.entries.emplace_back(key, convert(entry.second));
            }
            return doc;
        default:
            return doc;
    }
}

}  // namespace

const ConfigDocument& ConfigDocument::at(const std::string& key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    throw KeyError(py::quote(key));
}

bool ConfigDocument::contains(const std::string& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return true;
    return false;
}

double ConfigDocument::as_double() const {
    if (kind == Kind::Float) return float_value;
    if (kind == Kind::Int) return static_cast<double>(int_value);
    throw TypeError("Config value is not a number");
}

ConfigDocument load_config_document(const std::filesystem::path& file_path) {
    std::ifstream file(file_path, std::ios::binary);  // closed by its destructor on every path
    if (!file || std::filesystem::is_directory(file_path)) throw FileNotFoundError("File not found: " + file_path.string());
    std::stringstream text;
    text << file.rdbuf();
    try {
        return convert(YAML::Load(text.str()));
    } catch (const YAML::Exception& e) {
        throw InvalidArgumentError("Invalid YAML in " + file_path.string() + ": " + e.what());
    }
}

}  // namespace tarvelkin

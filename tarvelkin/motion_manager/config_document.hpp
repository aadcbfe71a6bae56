// A parsed YAML document as plain values: maps (in file order), lists and typed scalars, read with
// the standard tags only (no application objects are constructed).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvelkin {

struct ConfigDocument {
    enum class Kind { Null, Bool, Int, Float, String, List, Map };

    Kind kind = Kind::Null;
    bool bool_value = false;
    long long int_value = 0;
    double float_value = 0.0;
    std::string string_value;
    std::vector<ConfigDocument> items;                            // Kind::List
    std::vector<std::pair<std::string, ConfigDocument>> entries;  // Kind::Map, keys as written

    bool is_null() const { return kind == Kind::Null; }
    // The entry of a map by key; KeyError (the quoted key) when there is none or this is no map.
    const ConfigDocument& at(const std::string& key) const;
    bool contains(const std::string& key) const;
    // A number of either kind; TypeError for anything else.
    double as_double() const;
};

// Reads the YAML file at `file_path`. FileNotFoundError "File not found: <path>" when it cannot be
// opened; InvalidArgumentError naming the file and the parser's message for malformed YAML.
ConfigDocument load_config_document(const std::filesystem::path& file_path);

}  // namespace tarvelkin

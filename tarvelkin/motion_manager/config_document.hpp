// A parsed YAML document as plain values: maps (in file order), lists and typed scalars, read with
// the standard tags only (no application objects are constructed; other tags are refused).
#pragma once

#include <cstddef>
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

    // Defined where the type is complete: a vector of pairs holding this type cannot have its
    // members instantiated inside the class (clang with libstdc++ refuses it).
    ConfigDocument();
    ConfigDocument(const ConfigDocument&);
    ConfigDocument(ConfigDocument&&) noexcept;
    ConfigDocument& operator=(const ConfigDocument&);
    ConfigDocument& operator=(ConfigDocument&&) noexcept;
    ~ConfigDocument();

    bool is_null() const { return kind == Kind::Null; }
    // The entry of a map by key; KeyError (the quoted key) when there is none or this is no map.
    const ConfigDocument& at(const std::string& key) const;
    bool contains(const std::string& key) const;
    // A number of either kind; TypeError for anything else.
    double as_double() const;
};

// Bounds on one document. Values are every scalar, list and map, map keys included; text is the
// bytes of scalar text.
// - Nesting depth, aliases' copies included: 64 levels.
// - What the file writes out: 2,000,000 values and 128 MiB of text. That holds a plan of 140,000
//   rows of 14 joints (about 14 MB of text); it keeps a parsed document, at roughly 150 bytes a
//   value, within a few hundred MB.
// - What aliases add, each alias counted at every use with everything it copies (the aliases
//   inside the copied node too): 100,000 values and 16 MiB of text in all. A configuration uses
//   an alias to repeat a record, not to build its bulk; nested aliases ("billion laughs") that
//   would copy a small file into gigabytes end at this bound.
inline constexpr std::size_t kConfigMaxDepth = 64;
inline constexpr std::size_t kConfigMaxNodes = 2000000;
inline constexpr std::size_t kConfigMaxTextBytes = 128u << 20;
inline constexpr std::size_t kConfigMaxAliasNodes = 100000;
inline constexpr std::size_t kConfigMaxAliasTextBytes = 16u << 20;

// Reads the first YAML document of the file at `file_path`. FileNotFoundError "File not found:
// <path>" when it cannot be opened; InvalidArgumentError "Invalid YAML in <path>: <cause>" for
// anything else that stops it: malformed YAML, an alias used inside the node it names, a map key
// that is a list or a map, a number outside the range of a double, a document beyond the bounds
// above, a tag other than the standard ones (or a value its standard tag does not fit), a value or
// key that is not UTF-8 text.
ConfigDocument load_config_document(const std::filesystem::path& file_path);

}  // namespace tarvelkin

// The process-wide configuration-schema store: record types registered by name and optional
// group, each with its field names and default values. The library only writes to it; it
// publishes the schema of every configuration record to tools and users.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvelkin/schema/record_text.hpp"

namespace tarvelkin::schema {

struct SchemaNode {
    std::string type_name;
    std::vector<std::pair<std::string, std::string>> fields;  // name, default value text
};

// The schema of record type T, from a record made with all defaults.
template <Record T>
SchemaNode node_of() {
    const T defaults{};
    return SchemaNode{std::string(T::type_name), field_texts(defaults)};
}

struct StoreEntry {
    std::string name;
    std::optional<std::string> group;
    SchemaNode node;
};

class ConfigStore {
public:
    static ConfigStore& instance();

    // Registers (or replaces) the entry of `name` within `group`.
    void store(std::string name, std::optional<std::string> group, SchemaNode node);

    // Entries in registration order.
    const std::vector<StoreEntry>& entries() const { return entries_; }
    const StoreEntry* find(const std::string& name, const std::optional<std::string>& group) const;
    std::vector<std::string> names_in_group(const std::optional<std::string>& group) const;

private:
    ConfigStore() = default;
    std::vector<StoreEntry> entries_;
};

}  // namespace tarvelkin::schema

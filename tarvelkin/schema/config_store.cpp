/*
 * Keeps schema entries in one vector, keyed by name and group together and searched linearly. An
 * empty group is a key of its own and matches only entries without a group.
 */
#include "tarvelkin/schema/config_store.hpp"

namespace tarvelkin::schema {

ConfigStore& ConfigStore::instance() {
    static ConfigStore store;
    return store;
}

void ConfigStore::store(std::string name, std::optional<std::string> group, SchemaNode node) {
    for (auto& entry : entries_) {
        if (entry.name == name && entry.group == group) {
            // Replacing in place keeps the entry's original position.
            entry.node = std::move(node);
            return;
        }
    }
    entries_.push_back(StoreEntry{std::move(name), std::move(group), std::move(node)});
}

// The pointer goes into the vector, so a later store() that appends may invalidate it.
const StoreEntry* ConfigStore::find(const std::string& name, const std::optional<std::string>& group) const {
    for (const auto& entry : entries_)
        if (entry.name == name && entry.group == group) return &entry;
    return nullptr;
}

std::vector<std::string> ConfigStore::names_in_group(const std::optional<std::string>& group) const {
    std::vector<std::string> out;
    for (const auto& entry : entries_)
        if (entry.group == group) out.push_back(entry.name);
    return out;
}

}  // namespace tarvelkin::schema

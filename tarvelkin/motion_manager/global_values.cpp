/*
 * Keeps named values in two mutex-guarded, process-wide tables, each created on first use, and
 * returns lookups as copies so callers hold no reference into a table that another thread may
 * change.
 */
#include "tarvelkin/motion_manager/global_values.hpp"

namespace tarvelkin {

std::string global_value_kind_name(const GlobalValue& value) {
    // Case numbers are positions in the GlobalValue variant; reordering its alternatives means
    // renumbering them here.
    switch (value.index()) {
        case 0: return "NoneType";
        case 1: return "str";
        case 2: return "int";
        case 3: return "float";
        default: return "bool";
    }
}

void GlobalValueTable::set(const std::string& name, GlobalValue value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(name, std::move(value));
}

void GlobalValueTable::erase(const std::string& name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
}

std::optional<GlobalValue> GlobalValueTable::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(name); it != values_.end()) return it->second;
    return std::nullopt;
}

GlobalValueTable& application_globals() {
    static GlobalValueTable table;
    return table;
}

GlobalValueTable& motion_manager_globals() {
    static GlobalValueTable table;
    return table;
}

}  // namespace tarvelkin

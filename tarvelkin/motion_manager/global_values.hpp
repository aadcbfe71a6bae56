// Process-wide named values that a host application, or the library itself, may define: the
// robot-type resolution reads ROBOT_NAME from the application-wide table when the environment has
// none, then from the motion manager's own table. Nothing in the library defines either value.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace tarvelkin {

// A defined value: nothing (std::monostate), text, or a value of another kind.
using GlobalValue = std::variant<std::monostate, std::string, long long, double, bool>;

// The name of a value's kind as users read it in messages: "NoneType", "str", "int", "float", "bool".
std::string global_value_kind_name(const GlobalValue& value);

// A thread-safe table name -> value; a name that was never set (or was erased) is not defined.
class GlobalValueTable {
public:
    void set(const std::string& name, GlobalValue value);
    void erase(const std::string& name);
    // The value when the name is defined (a value that holds nothing is still defined).
    std::optional<GlobalValue> find(const std::string& name) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, GlobalValue> values_;
};

// The host application's process-wide named values.
GlobalValueTable& application_globals();
// The motion manager's own process-wide variables.
GlobalValueTable& motion_manager_globals();

}  // namespace tarvelkin

// The kinds of IK solver, one row per kind. Each solver's own unit defines its kind's row; the IK
// registry lists the rows (solver_kind.cpp), builds its two tables from them and stamps the kind on
// every solver it builds, so whoever holds a solver reads what it is from its kind.
//
// The rows are constant-initialised objects and the registry reaches them through its own list,
// not through registrations run by static initialisers: a row exists before any code runs, so a
// lookup sees every kind whatever the order in which the library's units are initialised or
// linked, and the list's references keep every solver unit in any link of the library.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelkin/configs/ik/ik_config.hpp"
#include "tarvelkin/core/eigen.hpp"
#include "tarvelkin/schema/record_text.hpp"

namespace tarvelkin {

class BaseIKSolver;
class RobotWrapper;
struct SolverKindRow;

// Which kind a solver is: a handle on its kind's row (rows live as long as the process).
class SolverKind {
public:
    constexpr explicit SolverKind(const SolverKindRow& row) : row_(&row) {}
    const SolverKindRow& operator*() const { return *row_; }
    const SolverKindRow* operator->() const { return row_; }
    friend constexpr bool operator==(SolverKind, SolverKind) = default;

private:
    const SolverKindRow* row_;
};

// When a kind has entries in the registry's two tables.
enum class SolverPresence {
    always,
    // In both tables when its component can be obtained as the registry loads; decided once.
    decided_at_load,
    // In the solver table when its component can be obtained as that table is built (after the
    // other kinds); in the configuration table always, its record needing no back-end.
    when_component_loads,
};

using IKSolverConstructor = std::shared_ptr<BaseIKSolver> (*)(std::shared_ptr<RobotWrapper> robot,
                                                              std::shared_ptr<IKConfig> config,
                                                              const Eigen::VectorXd& initial_joint_configuration);

struct SolverKindRow {
    const char* registry_name;  // its name in both registry tables
    const char* class_name;     // the solver class the registry offers under that name
    bool local;                 // held as the manager's local solver, else as its global one
    // The `type` names `ik` accepts for the kind; the first is the one its refusal of an unknown
    // type lists and the one `global_ik` hands on to `ik`.
    std::span<const char* const> ik_names;
    // The short type by which the sampling planner's record and `global_ik` name the kind ("" for
    // none).
    const char* planner_short_type;
    // The word in the class name of a solver that carries no kind (a caller's own object) by
    // which it serves this kind; "": every solver held in the kind's place serves.
    const char* class_word;
    const char* refusal;            // `ik`'s RuntimeError when no solver of the kind is held
    bool takes_iteration_settings;  // its solve reads max_iterations and tolerance
    int registry_place;             // 1-based place in the registry's tables
    // 1-based place among the kinds `ik` names: its refusal lists them, and class words are
    // tested, in this order.
    int ik_type_place;
    SolverPresence presence;
    std::shared_ptr<IKConfig> (*default_record)();  // a new record with the kind's defaults
    // The text of a record of the kind's record type (or of a type derived from it); nothing for
    // any other record.
    std::optional<std::string> (*record_text)(const IKConfig& record);
    // Obtains the kind's component (null: compiled in, nothing to load); MissingComponentError
    // when a back-end it needs is absent.
    void (*load_component)();
    // Builds a solver from the common arguments; a kind built from others throws TypeError.
    IKSolverConstructor construct;
};

// Every kind, in the registry's order, whether or not its entries are present in this process.
const std::vector<SolverKind>& solver_kinds();
// Every kind, in the order in which the registry obtains their components.
const std::vector<SolverKind>& solver_kinds_in_loading_order();
// The kind named `registry_name`; nothing for a name no kind has.
std::optional<SolverKind> find_solver_kind(std::string_view registry_name);
// The kind of a name the library itself names (AssertionError for any other).
SolverKind solver_kind(std::string_view registry_name);
// The text of an IK configuration record: that of the first kind, in the registry's order, whose
// record type it is (a kind whose record type derives from another's stands before it), else the
// text of the plain IKConfig.
std::string ik_config_text(const IKConfig& record);

// Row helpers for a kind whose record type is Record.
template <typename Record>
std::shared_ptr<IKConfig> default_record_of() {
    return std::make_shared<Record>();
}
template <typename Record>
std::optional<std::string> record_text_of(const IKConfig& record) {
    if (const auto* own = dynamic_cast<const Record*>(&record)) return schema::record_text(*own);
    return std::nullopt;
}

// The rows, each defined in the unit named beside it.
namespace solver_kind_rows {
extern const SolverKindRow global_hybrid;        // global_ik/global_hybrid_ik.cpp
extern const SolverKindRow global_closed_loop;   // global_ik/global_closed_loop_ik.cpp
extern const SolverKindRow global_pink;          // global_ik/global_pink_ik.cpp
extern const SolverKindRow local_pink;           // ik/pink_ik.cpp
extern const SolverKindRow local_placo;          // ik/placo_ik.cpp
extern const SolverKindRow global_casadi_joint;  // global_ik/global_casadi_joint_ik.cpp
}  // namespace solver_kind_rows

namespace configs::detail {
// Marks a solver the registry built as being of `kind`. Only the registry's factories call it;
// it is defined beside BaseIKSolver, whose kind it sets.
void stamp_solver_kind(BaseIKSolver& solver, SolverKind kind);
}  // namespace configs::detail

}  // namespace tarvelkin

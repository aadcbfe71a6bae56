// Starts the library in a fresh process and looks up IK solvers twice, reporting what the global
// IK package offers. Markers go to stderr, where the library logs, so the order is kept.
// With the argument "--without-nlp" the joint-space NLP solver's component is removed first.
#include <cstdio>
#include <exception>
#include <string>

#include "tarvelkin/configs/ik/ik_registry.hpp"
#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/pyfmt.hpp"
#include "tarvelkin/global_ik/global_ik.hpp"
#include "tarvelkin/tarvelkin.hpp"

int main(int argc, char** argv) {
    using namespace tarvelkin;
    try {
        ensure_started();
        if (argc > 1 && std::string(argv[1]) == "--without-nlp")
            configs::detail::replace_ik_solver_component_for_testing("global_casadi_joint", nullptr);
        std::fprintf(stderr, "probe: started\n");
        std::fprintf(stderr, "probe: component=%d\n",
                     configs::detail::has_ik_solver_component_for_testing("global_casadi_joint") ? 1 : 0);
        std::fprintf(stderr, "probe: solvers=%s\n", py::list(list_available_solvers()).c_str());
        std::fprintf(stderr, "probe: hybrid=%s\n", get_ik_solver("global_hybrid").class_name.c_str());
        std::fprintf(stderr, "probe: public=%s\n", py::list(global_ik::public_names()).c_str());
        std::fprintf(stderr, "probe: casadi_config=%s\n", get_ik_config("global_casadi_joint")->solver_name.c_str());
        try {
            std::fprintf(stderr, "probe: casadi=%s\n", get_ik_solver("global_casadi_joint").class_name.c_str());
        } catch (const InvalidArgumentError& e) {
            std::fprintf(stderr, "probe: casadi_error=%s\n", e.what());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe: failed=%s\n", full_message(e).c_str());
        return 3;
    }
}

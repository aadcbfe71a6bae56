/*
 * Flattens a chain of nested exceptions into one text by rethrowing each cause and recursing,
 * ending at an exception that carries no cause.
 */
#include "tarvelkin/core/errors.hpp"

#include <exception>
#include <sstream>

namespace tarvelkin {

std::string full_message(const std::exception& e) {
    std::ostringstream text;
    text << e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        text << "\n  caused by: " << full_message(cause);
    } catch (...) {
        text << "\n  caused by: unknown error";
    }
    return text.str();
}

}  // namespace tarvelkin

// The library's error kinds. Every failure the library reports is one of these, so callers can
// catch by kind (a bad argument, a missing optional back-end, ...) or catch `Error` for all of them.
// A wrapped failure keeps its cause through std::throw_with_nested; `full_message` flattens the chain.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvelkin {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bad values, wrong lengths or shapes, names missing from a table or registry.
class InvalidArgumentError : public Error {
public:
    using Error::Error;
};

// A part used before it was set up, an algorithm that failed, a wrapped failure.
class RuntimeError : public Error {
public:
    using Error::Error;
};

// An optional back-end is absent; the message names it and how to obtain it.
class MissingComponentError : public Error {
public:
    using Error::Error;
};

// Always "File not found: <path>".
class FileNotFoundError : public Error {
public:
    using Error::Error;
};

// Abstract operations of the base interfaces.
class NotImplementedError : public Error {
public:
    using Error::Error;
};

// Fixed-message input checks of the planners and of the joint-map conversion.
class AssertionError : public Error {
public:
    using Error::Error;
};

// A name looked up in a name-keyed map that does not hold it; the message is the quoted name.
class KeyError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind where the interface accepts several (e.g. a pose given as neither
// a matrix nor a transform).
class TypeError : public Error {
public:
    using Error::Error;
};

// The message of `e` followed by the messages of its nested causes, joined by "\n  caused by: ".
std::string full_message(const std::exception& e);

}  // namespace tarvelkin

namespace tarvelkin {

// A solver that found no configuration meeting its own acceptance test; the message names what it
// missed by. Callers that turn a missing solution into their own failure catch this kind.
class NoIKSolutionError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

}  // namespace tarvelkin

// Runs a helper program of the tests in a separate process (for behaviour fixed once per process,
// such as start-up) and returns its exit status and standard output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarvelkin::test_support {

struct ProcessResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error, interleaved
};

// `env` entries are NAME=VALUE pairs added to the environment of the child.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env = {});

// Path of a probe program under tests/probes (built beside the tests).
std::string probe_path(const std::string& name);

}  // namespace tarvelkin::test_support

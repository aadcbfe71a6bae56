/*
 * Turns a program, its arguments and extra environment variables into one shell command, runs it
 * through popen, and collects its output and exit code.
 */
#include "tests/support/subprocess.hpp"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace tarvelkin::test_support {
namespace {
// A quote inside the text closes the quoted part, adds an escaped quote and reopens it: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env) {
    std::string command = "env";
    auto append = [&command](const std::string& word) {
        command.push_back(' ');
        command.append(shell_quote(word));
    };
    for (const auto& [name, value] : env) {
        std::string assignment = name;
        assignment.push_back('=');
        assignment.append(value);
        append(assignment);
    }
    append(program);
    for (const auto& arg : args) append(arg);
    // Appended unquoted so the shell reads it as a redirection; popen's read mode captures
    // standard output alone.
    command.append(" 2>&1");
    ProcessResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit; other endings give -1, as does a failed
    // popen.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string probe_path(const std::string& name) { return std::string(TARVELKIN_PROBE_DIR) + "/" + name; }

}  // namespace tarvelkin::test_support

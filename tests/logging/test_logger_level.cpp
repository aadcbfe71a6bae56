// The logger's level belongs to the program: start-up keeps a level set before the first library
// call, and the library itself never reads SPDLOG_LEVEL; a program that wants it loads it with
// spdlog's own loader. Start-up runs once per process, so each case runs the probe in a process of
// its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

using tarvelkin::test_support::probe_path;
using tarvelkin::test_support::run_process;

namespace {

std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(LoggerLevel, StartUpAndSetUpKeepWhatTheProgramSetAndIgnoreSpdlogLevel) {
    struct Case {
        const char* what;
        std::string set_level;  // the probe's argument ("load-env": spdlog's loader); empty: none
        std::string spdlog_level;
        const char* level;  // the logger's level at the end
        bool info_shown, warning_shown, debug_shown;
    };
    const Case cases[] = {
        {"defaults", "", "", "info", true, true, false},
        {"program sets warn", "warn", "", "warning", false, true, false},
        {"program sets debug", "debug", "", "debug", true, true, true},
        // The library does not read the environment.
        {"SPDLOG_LEVEL=warn alone", "", "warn", "info", true, true, false},
        {"SPDLOG_LEVEL=tarvelkin=debug alone", "", "err,tarvelkin=debug", "info", true, true, false},
        {"SPDLOG_LEVEL=off alone", "", "off", "info", true, true, false},
        {"program's level, SPDLOG_LEVEL set", "err", "debug", "error", false, false, false},
        // The program loads it with spdlog's loader before the first library call.
        {"loader, SPDLOG_LEVEL=warn", "load-env", "warn", "warning", false, true, false},
        {"loader, SPDLOG_LEVEL names the library's logger", "load-env", "err,tarvelkin=debug", "debug", true, true, true},
        {"loader, SPDLOG_LEVEL for another logger only", "load-env", "other=err", "info", true, true, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (!c.set_level.empty()) args.push_back(c.set_level);
        const auto r = run_process(probe_path("logging_level_probe"), args, {{"SPDLOG_LEVEL", c.spdlog_level}});
        ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("level=") + c.level + "\n"), std::string::npos) << c.what << "\n" << r.output;
        // The manager's set-up logs a dozen info lines ("QP Solver: quadprog", ...).
        EXPECT_EQ(r.output.find("QP Solver: quadprog") != std::string::npos, c.info_shown) << c.what << "\n" << r.output;
        if (!c.info_shown) {
            EXPECT_EQ(count(r.output, "INFO"), 0u) << c.what << "\n" << r.output;
        }
        EXPECT_EQ(r.output.find("probe info line") != std::string::npos, c.info_shown) << c.what;
        EXPECT_EQ(r.output.find("probe warning line") != std::string::npos, c.warning_shown) << c.what;
        EXPECT_EQ(r.output.find("probe debug line") != std::string::npos, c.debug_shown) << c.what;
        EXPECT_NE(r.output.find("probe error line"), std::string::npos) << c.what;
    }
}

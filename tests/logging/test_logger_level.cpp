// The logger's level belongs to the program: start-up keeps a level set before the first library
// call, and SPDLOG_LEVEL sets it as spdlog programs read it. Start-up runs once per process, so
// each case runs the probe in a process of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvelkin/logging/logger.hpp"
#include "tests/support/subprocess.hpp"

using tarvelkin::logging::level_from_spdlog_level;
using tarvelkin::test_support::probe_path;
using tarvelkin::test_support::run_process;

namespace {

std::size_t count(const std::string& text, const std::string& fragment) {
    std::size_t n = 0;
    for (auto pos = text.find(fragment); pos != std::string::npos; pos = text.find(fragment, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(LoggerLevel, StartUpAndSetUpKeepWhatTheProgramOrSpdlogLevelSet) {
    struct Case {
        const char* what;
        std::string set_level;  // the probe's argument; empty: none
        std::string spdlog_level;
        const char* level;  // the logger's level at the end
        bool info_shown, warning_shown, debug_shown;
    };
    const Case cases[] = {
        {"defaults", "", "", "info", true, true, false},
        {"program sets warn", "warn", "", "warning", false, true, false},
        {"program sets debug", "debug", "", "debug", true, true, true},
        {"SPDLOG_LEVEL=warn", "", "warn", "warning", false, true, false},
        {"SPDLOG_LEVEL names the library's logger", "", "err,tarvelkin=debug", "debug", true, true, true},
        {"SPDLOG_LEVEL for another logger only", "", "other=err", "info", true, true, false},
        {"program's level over SPDLOG_LEVEL", "err", "debug", "error", false, false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        if (!c.set_level.empty()) args.push_back(c.set_level);
        const auto r = run_process(probe_path("logging_level_probe"), args, {{"SPDLOG_LEVEL", c.spdlog_level}});
        ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("level=") + c.level + "\n"), std::string::npos) << c.what << "\n" << r.output;
        // The manager's set-up logs a dozen info lines ("QP Solver: quadprog", ...).
        EXPECT_EQ(r.output.find("QP Solver: quadprog") != std::string::npos, c.info_shown) << c.what << "\n" << r.output;
        if (!c.info_shown) EXPECT_EQ(count(r.output, "INFO"), 0u) << c.what << "\n" << r.output;
        EXPECT_EQ(r.output.find("probe info line") != std::string::npos, c.info_shown) << c.what;
        EXPECT_EQ(r.output.find("probe warning line") != std::string::npos, c.warning_shown) << c.what;
        EXPECT_EQ(r.output.find("probe debug line") != std::string::npos, c.debug_shown) << c.what;
        EXPECT_NE(r.output.find("probe error line"), std::string::npos) << c.what;
    }
}

TEST(LoggerLevel, SpdlogLevelValuesAreReadAsSpdlogReadsThem) {
    using spdlog::level::level_enum;
    struct Case {
        std::string value;
        std::optional<level_enum> level;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"warn", level_enum::warn},
        {" WARNING ", level_enum::warn},
        {"off", level_enum::off},
        {"debug,tarvelkin=err", level_enum::err},
        {"tarvelkin=trace,info", level_enum::trace},
        {"other=debug", std::nullopt},
        {"other=debug,critical", level_enum::critical},
        {"loud", std::nullopt},                 // unknown level names are ignored
        {"tarvelkin=loud,warn", level_enum::warn},
        {",,tarvelkin = info ,", level_enum::info},
        {std::string(600, 'x'), std::nullopt},  // spdlog ignores values over 512 characters
    };
    for (const Case& c : cases) EXPECT_EQ(level_from_spdlog_level(c.value, "tarvelkin"), c.level) << c.value;
}

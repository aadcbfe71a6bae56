// The benchmark's progress display: on a terminal the tests' lines never land on the bar's line,
// elsewhere a line per finished test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tarvelkin/benchmarks/console_table.hpp"
#include "tarvelkin/benchmarks/group_progress.hpp"

namespace tarvelkin::benchmarks {
namespace {

TestRecord record_of(std::vector<bool> successes) {
    TestRecord record;
    record.successes = std::move(successes);
    record.times.assign(record.successes.size(), 0.001);
    record.iterations = static_cast<int>(record.successes.size());
    return record;
}

// A group of two tests as the suite reports it; the first prints a line of its own.
void run_two_tests(const Console& console) {
    auto progress = make_group_progress(console, "Basic", 3);
    progress->iteration_done();
    progress->print_line("    L_ee error: 0.0000m for test hybrid");
    progress->iteration_done();
    progress->test_done("forward_kinematics", record_of({true, true}));
    progress->iteration_done();
    progress->test_done("collision_checking", record_of({false}));
}

// What that group shows on a terminal.
std::string terminal_output() {
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);  // no line-feed translation: the bytes as written
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "openpty failed";
    std::string out;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::FILE* terminal = fdopen(slave, "w");
    const Console console(terminal);
    run_two_tests(console);
    console.print("Basic Results");
    std::fclose(terminal);  // the reader then sees the end
    reader.join();
    ::close(master);
    return out;
}

}  // namespace

// On a terminal: the bar is drawn, erased before a test's line, drawn again after it, and its
// line is ended before anything else is printed, so no text follows the bar on its line.
TEST(GroupProgress, OnATerminalNoTextIsAppendedToTheBar) {
    const std::string out = terminal_output();
    const std::string erase = "\r\x1b[K";
    const auto line = out.find("    L_ee error: 0.0000m for test hybrid\n");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_EQ(out.compare(line - erase.size(), erase.size(), erase), 0) << out;  // the bar erased first
    EXPECT_NE(out.rfind("\rBasic ", line), std::string::npos) << out;            // the bar came before
    EXPECT_NE(out.find("\rBasic ", line), std::string::npos) << out;             // and is drawn again
    const auto title = out.find("Basic Results");
    ASSERT_NE(title, std::string::npos) << out;
    EXPECT_EQ(out.compare(title - 4, 4, "\x1b[K\n"), 0) << out;                 // the bar's line ended
    EXPECT_NE(out.rfind("3/3", title), std::string::npos) << out;
    EXPECT_EQ(out.find("iterations passed"), std::string::npos) << out;  // the bar shows the progress
}

// Not a terminal (output piped or in a file): no bar, one line per finished test, the tests' lines
// as they are.
TEST(GroupProgress, ElsewhereALinePerFinishedTest) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    run_two_tests(Console(stream));
    std::fclose(stream);
    const std::string out(buffer, size);
    std::free(buffer);
    EXPECT_EQ(out,
              "    L_ee error: 0.0000m for test hybrid\n"
              "  forward_kinematics: 2/2 iterations passed\n"
              "  collision_checking: 0/1 iterations passed\n");
}

}  // namespace tarvelkin::benchmarks

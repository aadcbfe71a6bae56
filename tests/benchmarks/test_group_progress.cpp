// The benchmark's progress display: on a terminal the tests' lines never land on the bar's line,
// elsewhere there is none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tarvelkin/benchmarks/console_table.hpp"
#include "tarvelkin/benchmarks/group_progress.hpp"

namespace tarvelkin::benchmarks {
namespace {

// A group's three iterations as the suite reports them; the first prints a line of its own.
void run_two_tests(const Console& console) {
    auto progress = make_group_progress(console, "Basic", 3);
    if (!progress) return;  // the terminal test then finds no bar
    progress->iteration_done();
    progress->print_line("    L_ee error: 0.0000m for test hybrid");
    progress->iteration_done();
    progress->iteration_done();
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

// Not a terminal (output piped or in a file): no display at all, so the suite prints the tests'
// lines itself and nothing is added to them.
TEST(GroupProgress, ElsewhereNone) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    EXPECT_EQ(make_group_progress(Console(stream), "Basic", 3), nullptr);
    std::fclose(stream);
    EXPECT_EQ(size, 0u);
    std::free(buffer);
}

}  // namespace tarvelkin::benchmarks

// The console progress bar draws on terminals only, one redraw per step, and ends its line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "tarvelkin/console/progress_bar.hpp"

using tarvelkin::console::ProgressBar;

namespace {

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    const int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so that the loop ends once the terminal's buffer is empty; with the slave side
    // still open a plain read would wait for more.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
    return count;
}

}  // namespace

TEST(ProgressBar, SilentWhenTheStreamIsNotATerminal) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        ProgressBar bar("Solving IK", 3, file);
        EXPECT_FALSE(bar.drawing());
        for (int i = 0; i < 3; ++i) bar.advance();
        EXPECT_EQ(bar.completed(), 3u);
    }
    // Checked after the bar is gone, so its destructor has written nothing either.
    EXPECT_EQ(std::ftell(file), 0L);
    std::fclose(file);
}

TEST(ProgressBar, DrawsEveryStepOnATerminalAndEndsTheLine) {
    int master = -1, slave = -1;
    // A pseudo-terminal makes the stream count as a terminal; what the bar writes to the slave
    // side is read back from the master.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* terminal = fdopen(slave, "w");
    ASSERT_NE(terminal, nullptr);
    {
        ProgressBar bar("Solving IK", 4, terminal);
        EXPECT_TRUE(bar.drawing());
        for (int i = 0; i < 6; ++i) bar.advance();  // never counts past the total
        EXPECT_EQ(bar.completed(), 4u);
    }
    // Empties the stdio buffer into the terminal before the read, or output still held there would
    // be missed.
    std::fflush(terminal);
    const std::string out = read_all(master);
    std::fclose(terminal);
    ::close(master);
    // The empty bar, then one redraw per advance.
    EXPECT_EQ(count_of(out, "\rSolving IK "), 7u);
    EXPECT_NE(out.find("0/4"), std::string::npos);
    EXPECT_NE(out.find("3/4"), std::string::npos);
    // Six advances on a total of 4: steps 4, 5 and 6 each draw 4/4, which makes three.
    EXPECT_EQ(count_of(out, "4/4"), 3u);
    EXPECT_NE(out.find('\n', out.rfind("4/4")), std::string::npos);
}

#include "tarvelkin/benchmarks/group_progress.hpp"

#include <iostream>

#include "tarvelkin/benchmarks/console_table.hpp"
#include "tarvelkin/console/progress_bar.hpp"

namespace tarvelkin::benchmarks {
namespace {

void write_line(std::FILE* stream, const std::string& line) {
    std::cout.flush();  // std::cout and the stream may share standard output; keep their order
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// A line printed while the bar is up takes the bar's place and the bar is drawn again below it,
// so no text is ever appended to the bar's line. The bar's line is ended when the group is done.
class TerminalProgress final : public GroupProgress {
public:
    TerminalProgress(const std::string& title, std::size_t total, std::FILE* stream) : stream_(stream), bar_(title, total, stream) {}
    void iteration_done() override { bar_.advance(); }
    void print_line(const std::string& line) override {
        bar_.clear();
        write_line(stream_, line);
        bar_.redraw();
    }

private:
    std::FILE* stream_;
    console::ProgressBar bar_;
};

}  // namespace

std::unique_ptr<GroupProgress> make_group_progress(const Console& console, const std::string& title, std::size_t total) {
    if (!console.ansi()) return nullptr;
    return std::make_unique<TerminalProgress>(title, total, console.stream());
}

}  // namespace tarvelkin::benchmarks

/*
 * Turns a run record into JSON text, and puts text on disk through a temporary file that is
 * renamed over the target. The text is built by nesting: format_results_json calls object_text for
 * the groups, again for the tests of each group, and record_text for a single test. Both
 * check_output_writable and write_text_file_atomically first resolve the target through
 * writable_target and then create a file beside it with make_temporary, so the check before a run
 * goes through the same first steps as the later write.
 */
#include "tarvelkin/benchmarks/results_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "tarvelkin/core/errors.hpp"
#include "tarvelkin/core/new_files.hpp"
#include "tarvelkin/core/pyfmt.hpp"

namespace tarvelkin::benchmarks {

// Standard JSON has no word for these three values. The spellings are the ones Python's json
// module writes and reads; a strict parser rejects them.
std::string json_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    return py::repr(value);
}

namespace {

// The length of the well-formed UTF-8 sequence at `i` and its code point, or 0 when the byte there
// starts none: a stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a
// value beyond U+10FFFF (the well-formed sequences of the Unicode standard, table 3-7).
std::size_t utf8_sequence(const std::string& text, std::size_t i, unsigned& cp) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    // Only the second byte's range depends on the lead byte; later bytes always lie in 80..BF.
    // Each of them adds six bits: E2 82 AC starts with cp = 0x2, becomes 0x82 and ends as 0x20AC,
    // the euro sign.
    unsigned char second_lo = 0x80, second_hi = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII characters, so two-byte leads start at
    // C2.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0Fu;
        if (c == 0xE0) second_lo = 0xA0;  // overlong below U+0800
        if (c == 0xED) second_hi = 0x9F;  // surrogates U+D800..U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07u;
        if (c == 0xF0) second_lo = 0x90;  // overlong below U+10000
        if (c == 0xF4) second_hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to text[i + len - 1].
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if (cc < (k == 1 ? second_lo : 0x80) || cc > (k == 1 ? second_hi : 0xBF)) return 0;
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    return len;
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // An escape takes six characters and the terminator, which fits because put_unit only receives
    // 16-bit units.
    char buf[16];
    auto put_unit = [&](unsigned unit) {
        std::snprintf(buf, sizeof(buf), "\\u%04x", unit);
        out += buf;
    };
    // The header has no increment: each branch advances by the bytes it consumed, one for ASCII or
    // a stray byte and two to four for a decoded sequence.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    // JSON demands escapes only below 0x20 and for the quote and backslash, so
                    // 0x7F is copied as it is.
                    if (c < 0x20) {
                        put_unit(c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A byte that starts no well-formed sequence stands for itself as a Latin-1 character.
        unsigned cp = 0;
        std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            cp = c;
            len = 1;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_unit(0xD800 + (cp >> 10));
            put_unit(0xDC00 + (cp & 0x3FF));
        } else {
            put_unit(cp);
        }
        i += len;
    }
    return out + "\"";
}

namespace {

// The level must not be negative, since the cast would turn it into a huge length.
std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// The level is that of the line holding the opening brace, which gets no indent here because the
// caller has already written the key. Called from format_results_json it is 3, so fields are
// indented by 8 spaces and array items by 10.
std::string record_text(const TestRecord& record, int level) {
    auto array = [&](std::size_t n, auto&& item) {
        if (n == 0) return std::string("[]");
        std::string out = "[\n";
        for (std::size_t i = 0; i < n; ++i) out += indent(level + 2) + item(i) + (i + 1 < n ? ",\n" : "\n");
        return out + indent(level + 1) + "]";
    };
    std::string out = "{\n";
    out += indent(level + 1) + "\"times\": " + array(record.times.size(), [&](std::size_t i) { return json_number(record.times[i]); }) + ",\n";
    out += indent(level + 1) + "\"successes\": " +
           array(record.successes.size(), [&](std::size_t i) { return std::string(record.successes[i] ? "true" : "false"); }) + ",\n";
    out += indent(level + 1) + "\"iterations\": " + std::to_string(record.iterations) + "\n";
    return out + indent(level) + "}";
}

// Entries come out in the map's own order. The value writer receives level + 1, the depth of the
// key's line, so that a nested closing brace lines up with its key. Counting entries with ++i
// drops the comma after the last one.
template <typename Map, typename ValueText>
std::string object_text(const Map& map, int level, ValueText&& value_text) {
    if (map.empty()) return "{}";
    std::string out = "{\n";
    std::size_t i = 0;
    for (const auto& [key, value] : map) {
        out += indent(level + 1) + json_string(key) + ": " + value_text(value, level + 1) + (++i < map.size() ? ",\n" : "\n");
    }
    return out + indent(level) + "}";
}

}  // namespace

std::string format_results_json(const RunRecord& record) {
    std::string out = "{\n";
    out += "  \"timestamp\": " + json_string(record.timestamp) + ",\n";
    out += "  \"robot_type\": " + json_string(record.robot_type) + ",\n";
    out += "  \"iterations\": " + std::to_string(record.iterations) + ",\n";
    out += "  \"total_duration\": " + (record.total_duration ? json_number(*record.total_duration) : std::string("0")) + ",\n";
    out += "  \"results\": " + object_text(record.results, 1, [](const GroupResults& group, int level) {
        return object_text(group, level, [](const TestRecord& test, int l) { return record_text(test, l); });
    });
    return out + "\n}";
}

// The text carries no zone offset, so it has meaning only in the process's local time zone. The
// fraction is padded to six digits: 1500 microseconds give ".001500".
std::string local_timestamp(std::time_t seconds, long microseconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = buf;
    if (microseconds != 0) {
        std::snprintf(buf, sizeof(buf), ".%06ld", microseconds);
        out += buf;
    }
    return out;
}

// Seconds and microseconds come from one clock reading; two separate readings could straddle a
// second.
std::string local_timestamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return local_timestamp(now.tv_sec, static_cast<long>(now.tv_usec));
}

namespace {

// The form of Python's OSError text, such as "[Errno 28] No space left on device: 'out.json'" on
// Linux.
std::string os_error_text(int err, const std::filesystem::path& path) {
    return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + py::quote(path.string());
}

// A bare file name has an empty parent path, which cannot be opened as a directory.
std::filesystem::path directory_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

[[noreturn]] void cannot_write(const std::filesystem::path& path, const std::string& cause) {
    throw RuntimeError("Cannot write the results file " + py::quote(path.string()) + ": " + cause);
}

// A new private file beside `target`, named after it, or the error naming the real cause.
int make_temporary(const std::filesystem::path& target, const std::filesystem::path& shown, std::string& name) {
    // The temporary file shares the target's directory because a rename cannot cross file systems.
    // For results.json its name begins with ".results.json.".
    const std::filesystem::path dir = directory_of(target);
    // Appended to a named string: GCC 12 misreads a literal plus a temporary string as overlapping copies.
    std::string prefix = ".";
    prefix += target.filename().string();
    prefix += '.';
    const int fd = files::create_unique(dir, prefix, "", name);
    if (fd < 0) cannot_write(shown, files::creation_problem(errno, dir));
    return fd;
}

}  // namespace

// Follows one link per turn, so each link in a chain passes the ownership check before it is read.
// A path that does not exist is no link and is returned unchanged.
std::filesystem::path resolve_output_path(const std::filesystem::path& path) {
    std::filesystem::path target = path;
    for (int links = 0;; ++links) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
        // Ends cycles such as a -> b -> a: 40 links are followed and a 41st is refused.
        if (links == 40) cannot_write(path, "too many levels of symbolic links");
        // Another user's link (planted in /tmp, say) must not make this user replace its target.
        if (const auto why = files::untrusted_link(target)) cannot_write(path, *why + "; it is not written through");
        const std::filesystem::path next = std::filesystem::read_symlink(target, ec);
        if (ec) cannot_write(path, ec.message());
        // A relative link counts from its own directory, not the working directory:
        // out/latest.json pointing to run1.json leads to out/run1.json.
        target = next.is_absolute() ? next : directory_of(target) / next;
    }
}

namespace {

// The file that writing at `path` replaces (through symbolic links), when it may be replaced.
std::filesystem::path writable_target(const std::filesystem::path& path) {
    if (path.empty()) cannot_write(path, "the path is empty");
    const std::filesystem::path target = resolve_output_path(path);
    std::error_code ec;
    const auto status = std::filesystem::status(target, ec);
    if (std::filesystem::is_directory(status)) cannot_write(path, "it is a directory");
    // A rename would replace a device or pipe with an ordinary file. A missing target passes,
    // since the write creates it.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        cannot_write(path, "it is not a regular file");
    return target;
}

}  // namespace

void check_output_writable(const std::filesystem::path& path) {
    // The writer's own first step, undone at once: a temporary file beside the target.
    std::string probe;
    // The link is resolved first, so the directory probed is the one that will receive the file.
    const int fd = make_temporary(writable_target(path), path, probe);
    ::close(fd);
    ::unlink(probe.c_str());
}

void write_text_file_atomically(const std::filesystem::path& path, const std::string& text, const FileWriter& write) {
    // Through a symbolic link to its target: the link stays a link and the target gets the results.
    const std::filesystem::path target = writable_target(path);
    std::string pattern;
    const int fd = make_temporary(target, path, pattern);
    const std::filesystem::path temp = pattern;
    std::FILE* file = ::fdopen(fd, "w");
    if (!file) {
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(fd);
        std::filesystem::remove(temp);
        throw RuntimeError(os_error_text(err, path));
    }
    // Callers build the message before this body runs, so errno is read before fclose and remove
    // can change it.
    auto fail = [&](const std::string& message) {
        if (file) std::fclose(file);
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw RuntimeError(message);
    };
    std::string write_error;
    try {
        if (write) {
            write(file, text);
        } else if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
            write_error = os_error_text(errno, path);
        }
    } catch (const std::exception& e) {
        write_error = "Could not write " + py::quote(path.string()) + ": " + e.what();
    }
    if (!write_error.empty()) fail(write_error);
    // fflush hands the stream's buffer to the system and fsync then forces it to disk; the other
    // way round, buffered text would miss the sync. Both precede the rename, so a crash cannot
    // leave the target's name on unwritten data.
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) fail(os_error_text(errno, path));
    // mkstemp makes the file private; a results file is an ordinary one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(::fileno(file), 0666 & ~mask);
    // fclose gives up the stream even when it reports an error, so the pointer is cleared before
    // fail could close it again.
    const int close_result = std::fclose(file);
    file = nullptr;
    if (close_result != 0) fail(os_error_text(errno, path));
    std::error_code ec;
    // The target is untouched until this step, which swaps it in one go: a reader sees either the
    // whole old file or the whole new one.
    std::filesystem::rename(temp, target, ec);
    if (ec) fail(os_error_text(ec.value(), path));
}

}  // namespace tarvelkin::benchmarks

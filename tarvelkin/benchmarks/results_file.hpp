// The JSON results file of a benchmark run: the run map (timestamp, robot type, iterations,
// total duration, results per group and test) in a fixed text form, written so that a failed
// write never destroys the previous file.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarvelkin/benchmarks/benchmark_suite.hpp"

namespace tarvelkin::benchmarks {

// Group name -> group result map, in the order the groups first ran.
using RunResults = OrderedMap<std::string, GroupResults>;

struct RunRecord {
    std::string timestamp;
    std::string robot_type;
    int iterations = 0;
    std::optional<double> total_duration;  // empty: written as the integer 0
    RunResults results;
};

// A number as the file writes it: shortest round trip, always with a point or an exponent,
// "Infinity" for positive infinity.
std::string json_number(double value);
// A JSON string literal; everything outside ASCII as \u escapes of UTF-16 code units.
std::string json_string(const std::string& text);
// The whole file text (no line break after the final brace).
std::string format_results_json(const RunRecord& record);
// The local time now as "YYYY-MM-DDTHH:MM:SS.ffffff" (no fraction at a whole second).
std::string local_timestamp();
// The same for a given moment: seconds since the epoch and microseconds.
std::string local_timestamp(std::time_t seconds, long microseconds);

// Where the results file goes: `path` itself or, when it is a symbolic link, the file that the link
// (chain) points to; the link stays and its target receives the results. A link is followed only
// when it and the directory holding it belong to the user the process runs as; any other link
// raises RuntimeError "Cannot write the results file '<path>': it is a symbolic link owned by
// another user ..." and nothing is written.
std::filesystem::path resolve_output_path(const std::filesystem::path& path);

// Checks, before a run and without creating the results file, that it can be written at `path`:
// RuntimeError "Cannot write the results file '<path>': <cause>" for an empty path, a directory
// or another non-regular file, a missing directory, or a directory that takes no new file (the
// cause as it is, also where the file system reports it as a missing file, e.g. /proc).
void check_output_writable(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` (beside its target when it is a symbolic link),
// then renames it over that. On any failure the temporary file is removed, the file keeps its
// previous content and RuntimeError is raised.
// `write` puts the text into the open file (the default writes it whole); it may throw.
using FileWriter = std::function<void(std::FILE*, const std::string&)>;
void write_text_file_atomically(const std::filesystem::path& path, const std::string& text, const FileWriter& write = {});

}  // namespace tarvelkin::benchmarks

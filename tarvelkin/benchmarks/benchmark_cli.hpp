// The benchmark command line and the example program, as functions so that the executables stay
// one-line wrappers.
#pragma once

namespace tarvelkin::benchmarks {

// Parses --robot-type, --output, --iterations, --groups and --verbose, runs the groups and
// returns the exit status: 0 on success, 1 after an interruption or an error, the parser's own
// status for a rejected argument (and 0 for --help).
int benchmark_main(int argc, char** argv);

// Runs all five groups on quilo-1 with 3 iterations, verbose, into
// example_benchmark_results.json. A failed iteration is one of the measurements the file records;
// errors leave it unhandled.
void example_usage_main();

}  // namespace tarvelkin::benchmarks

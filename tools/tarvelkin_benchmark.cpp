// The benchmark command line: tarvelkin-benchmark [--robot-type T] [--output F] [--iterations N]
// [--groups G ...] [--verbose]
#include "tarvelkin/benchmarks/benchmark_cli.hpp"

int main(int argc, char** argv) { return tarvelkin::benchmarks::benchmark_main(argc, argv); }

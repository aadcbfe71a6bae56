// The benchmark command line, run by the tests in a child process.
#include "tarvelkin/benchmarks/benchmark_cli.hpp"

int main(int argc, char** argv) { return tarvelkin::benchmarks::benchmark_main(argc, argv); }

// Using the benchmarks from code: all five groups on quilo-1, 3 iterations each, verbose, results
// in example_benchmark_results.json. An iteration that fails is a measurement like any other (its
// flag and time are in the tables and the file), so the program ends with status 0 once it has
// run; only an error that ends the run itself ends it otherwise.
#include "tarvelkin/benchmarks/benchmark_cli.hpp"

int main() { tarvelkin::benchmarks::example_usage_main(); }

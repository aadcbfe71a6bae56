// Using the benchmarks from code: all five groups on quilo-1, 3 iterations each, verbose, results
// in example_benchmark_results.json.
#include "tarvelkin/benchmarks/benchmark_cli.hpp"

int main() {
    tarvelkin::benchmarks::example_usage_main();
    return 0;
}

// Using the benchmarks from code: all five groups on quilo-1, 3 iterations each, verbose, results
// in example_benchmark_results.json. Every iteration of every test must succeed: a test that
// failed is named with the number of iterations it failed, and the exit status is then 1.
#include <iostream>

#include "tarvelkin/benchmarks/benchmark_cli.hpp"

int main() {
    const tarvelkin::benchmarks::RunResults results = tarvelkin::benchmarks::example_usage_main();
    int failed_tests = 0;
    for (const auto& [group, tests] : results) {
        for (const auto& [name, record] : tests) {
            int failures = 0;
            for (const bool success : record.successes) failures += success ? 0 : 1;
            if (failures == 0 && !record.successes.empty()) continue;
            ++failed_tests;
            std::cerr << "Benchmark test " << group << "/" << name << " failed in " << failures << " of "
                      << record.successes.size() << " iterations\n";
        }
    }
    if (results.empty()) {
        std::cerr << "No benchmark group ran\n";
        return 1;
    }
    return failed_tests == 0 ? 0 : 1;
}

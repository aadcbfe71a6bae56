// The process-wide random generator behind configuration sampling and the multi-start solvers.
// Seeded from the operating system once; `seed_random` makes a run repeatable.
#pragma once

#include <cstdint>
#include <random>

namespace tarvelkin {

// The generator itself, for single-threaded use; seed_random and random_uniform are safe to call
// from several threads.
std::mt19937_64& random_generator();
void seed_random(std::uint64_t seed);
// Uniform in [low, high).
double random_uniform(double low, double high);

}  // namespace tarvelkin

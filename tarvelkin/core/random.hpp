// The process-wide random generator behind configuration sampling and the multi-start solvers.
// Seeded from the operating system once; `seed_random` makes a run repeatable.
#pragma once

#include <cstdint>
#include <random>

namespace tarvelkin {

std::mt19937_64& random_generator();
void seed_random(std::uint64_t seed);
// Uniform in [low, high).
double random_uniform(double low, double high);

}  // namespace tarvelkin

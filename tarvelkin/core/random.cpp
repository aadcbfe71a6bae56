#include "tarvelkin/core/random.hpp"

namespace tarvelkin {

std::mt19937_64& random_generator() {
    static std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

void seed_random(std::uint64_t seed) { random_generator().seed(seed); }

double random_uniform(double low, double high) {
    std::uniform_real_distribution<double> dist(low, high);
    return dist(random_generator());
}

}  // namespace tarvelkin

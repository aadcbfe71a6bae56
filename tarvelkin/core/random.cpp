#include "tarvelkin/core/random.hpp"

#include <mutex>

namespace tarvelkin {
namespace {

// Several threads may draw at once (parallel searches, planners on other threads).
std::mutex& generator_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::mt19937_64& random_generator() {
    static std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

void seed_random(std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(generator_mutex());
    random_generator().seed(seed);
}

double random_uniform(double low, double high) {
    std::uniform_real_distribution<double> dist(low, high);
    std::lock_guard<std::mutex> lock(generator_mutex());
    return dist(random_generator());
}

}  // namespace tarvelkin

/*
 * Refuses a solve whose starts would take more memory than kMaxStartArrayBytes, from one product
 * and one comparison.
 */
#include "tarvelkin/global_ik/start_count.hpp"

#include <string>

#include "tarvelkin/core/errors.hpp"

namespace tarvelkin::global_ik_detail {

void check_start_count(int num_samples, std::size_t bytes_per_start) {
    // A negative count must leave before the cast below, which would turn -1 into 2^64 - 1.
    if (num_samples <= 0) return;
    // At most 2^31 starts of far less than 2^32 bytes each: the product fits 64 bits exactly.
    const unsigned long long bytes = static_cast<unsigned long long>(num_samples) * bytes_per_start;
    // A total equal to the bound passes: at 850 bytes per start, 1263225 starts pass and 1263226
    // are refused.
    if (static_cast<double>(bytes) <= kMaxStartArrayBytes) return;
    const std::string count = std::to_string(num_samples);
    throw InvalidArgumentError("num_samples is " + count + ": " + count + " starts of " + std::to_string(bytes_per_start) +
                               " bytes each would need " + std::to_string(bytes) + " bytes, more than the 1 GiB (" +
                               std::to_string(static_cast<long long>(kMaxStartArrayBytes)) +
                               " bytes) the starts of one solve may take");
}

}  // namespace tarvelkin::global_ik_detail

// How many start configurations one multi-start global IK solve may hold: the sampled starts, and
// whatever a solver keeps per start, are in memory together for the whole search.
#pragma once

#include <cstddef>

namespace tarvelkin::global_ik_detail {

// The most memory the per-start arrays of one solve may take: 1 GiB. That holds over a million
// starts of quilo-1's two arms (about 850 bytes each in the hybrid solver, 112 in the task-based
// one), and each start costs a local search of up to max_iterations steps, so no count a solve
// could work through meets the bound; a count beyond it (INT_MAX) would end in std::bad_alloc, or
// in swap, before the first start ran.
inline constexpr double kMaxStartArrayBytes = 1024.0 * 1024.0 * 1024.0;

// InvalidArgumentError "num_samples is <n>: <n> starts of <b> bytes each would need <t> bytes, more
// than the 1 GiB (1073741824 bytes) the starts of one solve may take" when `num_samples` starts
// of `bytes_per_start` bytes exceed the bound. A negative count is left to the sampler's own error.
void check_start_count(int num_samples, std::size_t bytes_per_start);

}  // namespace tarvelkin::global_ik_detail

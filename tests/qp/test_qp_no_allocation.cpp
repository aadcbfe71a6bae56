// A warmed-up solver must not touch the heap: the differential-IK step solves one QP per control
// tick. glibc lets a program put its own malloc in front of the C library's, which is how the
// heap calls made inside the solver (by Eigen, std::vector, anything) are seen here.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>

#include "tarvelkin/qp/goldfarb_idnani.hpp"

#if defined(__GLIBC__)

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {
thread_local bool g_watching = false;
thread_local long g_heap_calls = 0;
inline void note_heap_call() {
    if (g_watching) ++g_heap_calls;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    note_heap_call();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    note_heap_call();
    return __libc_calloc(count, size);
}
void* realloc(void* ptr, std::size_t size) {
    note_heap_call();
    return __libc_realloc(ptr, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    note_heap_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note_heap_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note_heap_call();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}

namespace qp = tarvelkin::qp;

namespace {

qp::Problem ik_sized_problem(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    const int n = 14, rows = 60;
    Eigen::MatrixXd M(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M(i, j) = N(rng);
    qp::Problem p;
    p.H = M.transpose() * M + 1e-3 * Eigen::MatrixXd::Identity(n, n);
    p.g = Eigen::VectorXd::NullaryExpr(n, [&] { return 5.0 * N(rng); });
    p.C = Eigen::MatrixXd::NullaryExpr(rows, n, [&] { return N(rng); });
    p.d = Eigen::VectorXd::NullaryExpr(rows, [&] { return std::abs(N(rng)); });
    p.A_eq = Eigen::MatrixXd::NullaryExpr(1, n, [&] { return N(rng); });
    p.b_eq = Eigen::VectorXd::Zero(1);
    p.lb = Eigen::VectorXd::Constant(n, -1.0);
    p.ub = Eigen::VectorXd::Constant(n, 1.0);
    return p;
}

}  // namespace

TEST(QpSolverHeap, WarmSolverAllocatesNothing) {
    qp::GoldfarbIdnaniSolver solver;
    const qp::Problem warm_up = ik_sized_problem(1);
    solver.solve(warm_up);
    for (unsigned seed = 2; seed < 12; ++seed) {
        const qp::Problem p = ik_sized_problem(seed);
        g_heap_calls = 0;
        g_watching = true;
        const qp::Result& r = solver.solve(p);
        g_watching = false;
        EXPECT_EQ(g_heap_calls, 0) << "seed " << seed;
        EXPECT_FALSE(r.active_set.empty());
    }
    // The watch itself works: a fresh solver has to allocate its workspace.
    qp::GoldfarbIdnaniSolver cold;
    g_heap_calls = 0;
    g_watching = true;
    cold.solve(warm_up);
    g_watching = false;
    EXPECT_GT(g_heap_calls, 0);
}

#endif

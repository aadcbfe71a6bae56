// Eigen as the library's headers include it. How Eigen allocates and frees its heap blocks, and how
// it lays out its fixed-size types, depends on the vector width a translation unit is compiled for.
// The library is built like the Debian libraries it links whose interfaces carry Eigen objects
// (FCL, OMPL), for the platform's baseline width; a translation unit built for AVX or wider (say
// with -march=native) would free the library's blocks by another scheme than the one that
// allocated them and corrupt the heap. Such a build stops here instead.
#pragma once

#include <Eigen/Core>

static_assert(EIGEN_DEFAULT_ALIGN_BYTES == 16 && EIGEN_MAX_ALIGN_BYTES == 16 && EIGEN_MAX_STATIC_ALIGN_BYTES == 16 &&
                  EIGEN_MALLOC_ALREADY_ALIGNED,
              "code that includes tarvelkin's headers must use Eigen's 16-byte layout, as the library and the "
              "Eigen-based libraries it links do: compile it without AVX (drop -march=native and -mavx*, or add "
              "-mno-avx) and without EIGEN_MAX_ALIGN_BYTES, EIGEN_DONT_ALIGN or EIGEN_MALLOC_ALREADY_ALIGNED");

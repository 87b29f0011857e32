// nivalto's exact distance kernels, free of R: include this header (LinkingTo:
// nivalto) to compute the same distances, to the bit, from C++.
//
// What exactness asks of the translation unit that includes it:
// - C++17 or later (refused below otherwise).
// - No floating-point contraction: a product must not fuse with the sum it
//   feeds into an FMA, or results differ in the last bit from nivalto's. GCC
//   and clang both contract by default where the target has FMA: compile
//   with -ffp-contract=off, as nivalto does.
// - IEEE semantics: no -ffast-math, -Ofast or -ffinite-math-only, which let
//   the compiler reorder sums and drop the NaN tests that find missing values
//   (refused below where the compiler says so).
//
// The kernels keep their scratch storage in standard containers and throw
// std::bad_alloc (or std::length_error) when it cannot be had. GCC compiles a
// call through a target_clones dispatcher as one that cannot throw, so a
// kernel called from such a function must be caught inside it: the exception
// would otherwise end the process in std::terminate.
#ifndef NIVALTO_NIVALTO_H
#define NIVALTO_NIVALTO_H

#if defined(_MSVC_LANG)
#define NIVALTO_CPLUSPLUS _MSVC_LANG
#else
#define NIVALTO_CPLUSPLUS __cplusplus
#endif
#if NIVALTO_CPLUSPLUS < 201703L
#error "nivalto's kernels need C++17 or later (-std=c++17; CXX_STD = CXX17 in Makevars)."
#endif
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "nivalto's kernels need IEEE arithmetic: no -ffast-math, -Ofast or -ffinite-math-only."
#endif

// The version of the package these headers come with; NIVALTO_VERSION is
// major * 10000 + minor * 100 + patch, for comparisons in #if.
#define NIVALTO_VERSION_MAJOR 0
#define NIVALTO_VERSION_MINOR 4
#define NIVALTO_VERSION_PATCH 0
#define NIVALTO_VERSION \
  (NIVALTO_VERSION_MAJOR * 10000 + NIVALTO_VERSION_MINOR * 100 + NIVALTO_VERSION_PATCH)

#include "common.h"
#include "euclidean_nearest.h"
#include "euclidean_pairwise.h"
#include "gower.h"
#include "mahalanobis_nearest.h"
#include "mahalanobis_pairwise.h"
#include "mahalanobis_pruned.h"
#include "nearest_index.h"
#include "nearest_scan.h"
#include "quadratic_forms.h"
#include "rows.h"
#include "whitening.h"

#endif

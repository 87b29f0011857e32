// What every nivalto kernel shares: the index type, the inlining and vector
// helpers, and the special values. Nothing here depends on R, so the kernels
// can be compiled, tested and reused without it.
#ifndef NIVALTO_COMMON_H
#define NIVALTO_COMMON_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

// A kernel's helpers are inlined into the function that calls them, so that a
// caller compiled for a wider instruction set gets them compiled for it too.
#if defined(__GNUC__)
#define NIVALTO_INLINE inline __attribute__((always_inline))
#else
#define NIVALTO_INLINE inline
#endif

namespace nivalto {

// Positions and sizes: 64-bit signed, as R's long vector lengths (R_xlen_t).
using Index = std::ptrdiff_t;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Missing is any NaN, R's NA included.
NIVALTO_INLINE bool is_missing(double value) { return std::isnan(value); }

// Four doubles that one instruction handles where the target has vectors (a
// GCC and clang extension). Every operation on them is the IEEE operation lane
// by lane, so the lanes hold exactly what four plain scalar loops would.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
typedef long long LaneMask __attribute__((vector_size(4 * sizeof(long long))));
constexpr int kLaneCount = 4;

// Asks for the cache line holding *address ahead of its use (a hint only).
NIVALTO_INLINE void prefetch(const void* address) {
#if defined(__GNUC__)
  __builtin_prefetch(address);
#else
  (void)address;
#endif
}

// Lanes move through memory and references, never by value: the calling
// convention for vectors differs between instruction sets.
NIVALTO_INLINE void load_lanes(Lanes& lanes, const double* from) {
  std::memcpy(&lanes, from, sizeof lanes);
}
NIVALTO_INLINE void store_lanes(const Lanes& lanes, double* to) {
  std::memcpy(to, &lanes, sizeof lanes);
}
NIVALTO_INLINE void broadcast(Lanes& lanes, double value) {
  lanes = Lanes{value, value, value, value};
}

}  // namespace nivalto

#endif

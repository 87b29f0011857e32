// Nearest-row search by a blocked scan: every row of x meets every candidate
// row of y, in register tiles, with candidates given up as soon as their
// partial sums reach the best sum found so far.
//
// A candidate's sum adds (a - b) * (a - b) over the columns in ascending
// order from 0, so every sum completed is exactly the one a plain scan
// computes; giving up early only skips sums that could not win.
#ifndef NIVALTO_NEAREST_SCAN_H
#define NIVALTO_NEAREST_SCAN_H

#include <algorithm>
#include <vector>

#include "common.h"

namespace nivalto {
namespace nearest_scan {

// A tile of 4 rows of x meets 8 consecutive candidates: their squared sums stay
// in vector registers while the columns are walked once.
constexpr int kQueriesPerTile = 4;
constexpr int kVectorsPerTile = 2;
constexpr int kCandidatesPerTile = kLaneCount * kVectorsPerTile;
// Columns added between two tests of whether the whole tile can be given up.
constexpr Index kColumnsPerCheck = 8;
// Candidates whose columns stay in cache while every tile of x passes over them.
constexpr Index kBlockBytes = 128 * 1024;

// Partial sums never decrease (every term is non-negative or NaN), so a tile
// whose partial sums have all reached their query's best can change no best.
NIVALTO_INLINE bool tile_given_up(const Lanes (&sum)[kQueriesPerTile][kVectorsPerTile],
                                  const double* best) {
  LaneMask reached = {-1, -1, -1, -1};
#pragma GCC unroll 8
  for (int r = 0; r < kQueriesPerTile; ++r) {
    Lanes bound;
    broadcast(bound, best[r]);
#pragma GCC unroll 8
    for (int v = 0; v < kVectorsPerTile; ++v) reached &= sum[r][v] >= bound;
  }
  return (reached[0] & reached[1] & reached[2] & reached[3]) != 0;
}

// Lowers best[r] to the squared distances between query r of the tile (stored
// column by column in xt, kQueriesPerTile values a column) and the candidates
// y[0], ..., y[kCandidatesPerTile - 1] of a column-major block with stride ny.
NIVALTO_INLINE void scan_tile(const double* xt, const double* y, Index ny, Index p, double* best) {
  Lanes sum[kQueriesPerTile][kVectorsPerTile] = {};
  for (Index k = 0; k < p;) {
    const Index stop = std::min(p, k + kColumnsPerCheck);
    for (; k < stop; ++k) {
      Lanes b[kVectorsPerTile];
#pragma GCC unroll 8
      for (int v = 0; v < kVectorsPerTile; ++v) load_lanes(b[v], y + k * ny + v * kLaneCount);
#pragma GCC unroll 8
      for (int r = 0; r < kQueriesPerTile; ++r) {
        const double a = xt[k * kQueriesPerTile + r];
#pragma GCC unroll 8
        for (int v = 0; v < kVectorsPerTile; ++v) {
          const Lanes d = a - b[v];
          sum[r][v] += d * d;
        }
      }
    }
    if (k < p && tile_given_up(sum, best)) return;
  }
#pragma GCC unroll 8
  for (int r = 0; r < kQueriesPerTile; ++r) {
#pragma GCC unroll 8
    for (int v = 0; v < kVectorsPerTile; ++v) {
#pragma GCC unroll 8
      for (int l = 0; l < kLaneCount; ++l) {
        if (sum[r][v][l] < best[r]) best[r] = sum[r][v][l];
      }
    }
  }
}

}  // namespace nearest_scan

// Sum of squared differences a[k * a_step] - b[k * b_step] over the columns in
// ascending order, stopped at the first partial sum that reaches bound: a
// result that is not below bound means the candidate was given up.
NIVALTO_INLINE double squared_sum_below(const double* a, Index a_step, const double* b,
                                        Index b_step, Index p, double bound) {
  double sum = 0.0;
  for (Index k = 0; k < p && sum < bound; ++k) {
    const double d = a[k * a_step] - b[k * b_step];
    sum += d * d;
  }
  return sum;
}

namespace nearest_scan {

// One candidate against each query of the tile.
NIVALTO_INLINE void scan_candidate(const double* xt, const double* y, Index ny, Index p,
                                   double* best) {
  for (int r = 0; r < kQueriesPerTile; ++r) {
    const double sum = squared_sum_below(xt + r, kQueriesPerTile, y, ny, p, best[r]);
    if (sum < best[r]) best[r] = sum;
  }
}

}  // namespace nearest_scan

// best[q] becomes the smallest squared distance below its value on entry between
// row rows[q] of x (nx x p) and the rows of y (ny x p). Blocks of candidates are
// the outer loop so that each block is read from cache by every tile of x.
NIVALTO_INLINE void scan_nearest(const double* x, Index nx, const Index* rows, Index n_rows,
                                 const double* y, Index ny, Index p, double* best) {
  namespace ns = nearest_scan;
  const Index block =
      std::max<Index>(ns::kCandidatesPerTile, ns::kBlockBytes / (p * Index(sizeof(double))) /
                                                  ns::kCandidatesPerTile * ns::kCandidatesPerTile);
  std::vector<double> xt(static_cast<std::size_t>(p * ns::kQueriesPerTile));
  for (Index first = 0; first < ny; first += block) {
    const Index last = std::min(ny, first + block);
    for (Index q = 0; q < n_rows; q += ns::kQueriesPerTile) {
      // A short last tile repeats its last query; the copies' bests are dropped.
      double tile_best[ns::kQueriesPerTile];
      for (int r = 0; r < ns::kQueriesPerTile; ++r) {
        const Index row = rows[std::min(q + r, n_rows - 1)];
        tile_best[r] = best[std::min(q + r, n_rows - 1)];
        for (Index k = 0; k < p; ++k) xt[k * ns::kQueriesPerTile + r] = x[row + k * nx];
      }
      Index j = first;
      for (; j + ns::kCandidatesPerTile <= last; j += ns::kCandidatesPerTile) {
        ns::scan_tile(xt.data(), y + j, ny, p, tile_best);
      }
      for (; j < last; ++j) ns::scan_candidate(xt.data(), y + j, ny, p, tile_best);
      for (int r = 0; r < ns::kQueriesPerTile && q + r < n_rows; ++r) best[q + r] = tile_best[r];
    }
  }
}

}  // namespace nivalto

#endif

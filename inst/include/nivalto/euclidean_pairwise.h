// Pairwise Euclidean distances between the rows of two column-major matrices,
// in register tiles over cache-sized panels.
//
// Every cell is the square root of a sum that starts at 0 and adds
// (a - b) * (a - b) over the columns in ascending order, exactly as a plain
// per-cell loop does; the tiles only change which cells are in flight at once.
#ifndef NIVALTO_EUCLIDEAN_PAIRWISE_H
#define NIVALTO_EUCLIDEAN_PAIRWISE_H

#include <algorithm>
#include <cmath>

#include "common.h"

namespace nivalto {
namespace euclidean_pairwise {

// A tile is 16 rows of x against 2 rows of y: its 32 sums stay in vector
// registers while the columns are walked once, and each value of x read is
// used twice.
constexpr int kVectorsPerTile = 4;
constexpr Index kRowsPerTile = kLaneCount * kVectorsPerTile;
constexpr int kRowsOfYPerTile = 2;
// Rows of x in a panel: the panel's columns stay in L2 while every row of y
// passes over it.
constexpr Index kPanelBytes = 256 * 1024;

// Distances between rows first, ..., first + kRowsPerTile - 1 of x and rows j,
// ..., j + RowsOfY - 1 of y, written to their cells of the column-major result.
template <int RowsOfY>
NIVALTO_INLINE void tile_distances(const double* x, Index nx, Index first, const double* y,
                                   Index ny, Index j, Index p, double* out) {
  // Fully unrolled (GCC at -O2 would keep the sums in memory otherwise).
  Lanes sum[RowsOfY][kVectorsPerTile] = {};
  for (Index k = 0; k < p; ++k) {
    Lanes a[kVectorsPerTile];
#pragma GCC unroll 4
    for (int v = 0; v < kVectorsPerTile; ++v) {
      load_lanes(a[v], x + k * nx + first + kLaneCount * v);
    }
#pragma GCC unroll 2
    for (int c = 0; c < RowsOfY; ++c) {
      const double b = y[j + c + k * ny];
#pragma GCC unroll 4
      for (int v = 0; v < kVectorsPerTile; ++v) {
        const Lanes d = a[v] - b;
        sum[c][v] += d * d;
      }
    }
  }
#pragma GCC unroll 2
  for (int c = 0; c < RowsOfY; ++c) {
    double squared[kRowsPerTile];
#pragma GCC unroll 4
    for (int v = 0; v < kVectorsPerTile; ++v) {
      store_lanes(sum[c][v], squared + kLaneCount * v);
    }
    double* cell = out + (j + c) * nx + first;
    for (Index r = 0; r < kRowsPerTile; ++r) cell[r] = std::sqrt(squared[r]);
  }
}

// The same for the last rows of a panel, fewer than a tile, and one row of y.
NIVALTO_INLINE void tail_distances(const double* x, Index nx, Index first, Index rows,
                                   const double* y, Index ny, Index j, Index p, double* out) {
  double* cell = out + j * nx + first;
  for (Index r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (Index k = 0; k < p; ++k) {
      const double d = x[first + r + k * nx] - y[j + k * ny];
      sum += d * d;
    }
    cell[r] = std::sqrt(sum);
  }
}

inline Index panel_rows(Index p) {
  const Index rows = kPanelBytes / (static_cast<Index>(sizeof(double)) * p);
  return std::max(kRowsPerTile, rows / kRowsPerTile * kRowsPerTile);
}

// Cells of rows [first, end) of x against RowsOfY rows of y from j on.
template <int RowsOfY>
NIVALTO_INLINE void panel_distances(const double* x, Index nx, Index first, Index end,
                                    const double* y, Index ny, Index j, Index p, double* out) {
  Index row = first;
  for (; row + kRowsPerTile <= end; row += kRowsPerTile) {
    tile_distances<RowsOfY>(x, nx, row, y, ny, j, p, out);
  }
  for (int c = 0; c < RowsOfY; ++c) tail_distances(x, nx, row, end - row, y, ny, j + c, p, out);
}

// A cell is missing as soon as either row holds a missing value: a per-cell
// scan would stop at that value, so no other outcome is possible.
NIVALTO_INLINE void mark_missing(const unsigned char* x_missing, bool panel_missing, bool y_missing,
                                 Index first, Index end, double missing, double* column) {
  if (y_missing) {
    std::fill(column + first, column + end, missing);
  } else if (panel_missing) {
    for (Index i = first; i < end; ++i) {
      if (x_missing[i]) column[i] = missing;
    }
  }
}

}  // namespace euclidean_pairwise

// Fills the nx x ny column-major `out` with the distances between the rows of
// x (nx x p) and y (ny x p); cells of rows flagged in x_missing or y_missing
// get `missing`. p > 0.
NIVALTO_INLINE void euclidean_cells(const double* x, Index nx, const double* y, Index ny, Index p,
                                    const unsigned char* x_missing, const unsigned char* y_missing,
                                    double missing, double* out) {
  namespace ep = euclidean_pairwise;
  const Index panel = ep::panel_rows(p);
  for (Index first = 0; first < nx; first += panel) {
    const Index end = std::min(nx, first + panel);
    const bool panel_missing = std::find(x_missing + first, x_missing + end, 1) != x_missing + end;
    Index j = 0;
    for (; j + ep::kRowsOfYPerTile <= ny; j += ep::kRowsOfYPerTile) {
      ep::panel_distances<ep::kRowsOfYPerTile>(x, nx, first, end, y, ny, j, p, out);
    }
    for (; j < ny; ++j) ep::panel_distances<1>(x, nx, first, end, y, ny, j, p, out);
    for (j = 0; j < ny; ++j) {
      ep::mark_missing(x_missing, panel_missing, y_missing[j], first, end, missing, out + j * nx);
    }
  }
}

}  // namespace nivalto

#endif

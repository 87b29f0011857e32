// Pairwise Euclidean distances between the rows of x and the rows of y.
#include "nivalto.h"

#include <algorithm>
#include <cmath>

namespace {

using nivalto::Lanes;
using nivalto::load_lanes;
using nivalto::store_lanes;

// A tile is 16 rows of x against 2 rows of y: its 32 sums stay in vector
// registers while the columns are walked once, and each value of x read is
// used twice.
constexpr int kTileVectors = 4;
constexpr R_xlen_t kTileRows = 4 * kTileVectors;
constexpr int kTileColumns = 2;

// Distances between rows first, ..., first + kTileRows - 1 of x and rows j,
// ..., j + Columns - 1 of y, written to their cells of the column-major result.
// Each sum starts at 0 and adds its terms in ascending column order, exactly as
// a plain per-cell loop does.
template <int Columns>
NIVALTO_INLINE void tile_distances(const double* x, R_xlen_t nx, R_xlen_t first, const double* y,
                                   R_xlen_t ny, R_xlen_t j, R_xlen_t p, double* out) {
  // Fully unrolled (GCC at -O2 would keep the sums in memory otherwise).
  Lanes sum[Columns][kTileVectors] = {};
  for (R_xlen_t k = 0; k < p; ++k) {
    Lanes a[kTileVectors];
#pragma GCC unroll 4
    for (int v = 0; v < kTileVectors; ++v) load_lanes(a[v], x + k * nx + first + 4 * v);
#pragma GCC unroll 2
    for (int c = 0; c < Columns; ++c) {
      const double b = y[j + c + k * ny];
#pragma GCC unroll 4
      for (int v = 0; v < kTileVectors; ++v) {
        const Lanes d = a[v] - b;
        sum[c][v] += d * d;
      }
    }
  }
#pragma GCC unroll 2
  for (int c = 0; c < Columns; ++c) {
    double squared[kTileRows];
#pragma GCC unroll 4
    for (int v = 0; v < kTileVectors; ++v) store_lanes(sum[c][v], squared + 4 * v);
    double* cell = out + (j + c) * nx + first;
    for (R_xlen_t r = 0; r < kTileRows; ++r) cell[r] = std::sqrt(squared[r]);
  }
}

// The same for the last rows of a panel, fewer than a tile, and one row of y.
NIVALTO_INLINE void tail_distances(const double* x, R_xlen_t nx, R_xlen_t first, R_xlen_t rows,
                                   const double* y, R_xlen_t ny, R_xlen_t j, R_xlen_t p,
                                   double* out) {
  double* cell = out + j * nx + first;
  for (R_xlen_t r = 0; r < rows; ++r) {
    double sum = 0.0;
    for (R_xlen_t k = 0; k < p; ++k) {
      const double d = x[first + r + k * nx] - y[j + k * ny];
      sum += d * d;
    }
    cell[r] = std::sqrt(sum);
  }
}

// Rows of x in a panel: a panel's columns stay in L2 while every row of y
// passes over it, and each row of y then writes one long contiguous run of
// its result column.
inline R_xlen_t panel_rows(R_xlen_t p) {
  constexpr R_xlen_t kPanelBytes = 256 * 1024;
  const R_xlen_t rows = kPanelBytes / (static_cast<R_xlen_t>(sizeof(double)) * p);
  return std::max(kTileRows, rows / kTileRows * kTileRows);
}

// Cells of rows [first, end) of x against the rows of y from j on, Columns of
// them.
template <int Columns>
NIVALTO_INLINE void panel_distances(const double* x, R_xlen_t nx, R_xlen_t first, R_xlen_t end,
                                    const double* y, R_xlen_t ny, R_xlen_t j, R_xlen_t p,
                                    double* out) {
  R_xlen_t row = first;
  for (; row + kTileRows <= end; row += kTileRows) {
    tile_distances<Columns>(x, nx, row, y, ny, j, p, out);
  }
  for (int c = 0; c < Columns; ++c) tail_distances(x, nx, row, end - row, y, ny, j + c, p, out);
}

// A cell is NA as soon as either row holds a missing value: the per-pair scan
// would stop at that value, so no other outcome is possible.
NIVALTO_INLINE void mark_missing(const unsigned char* x_missing, bool panel_missing,
                                 bool y_missing, R_xlen_t first, R_xlen_t end, double* column) {
  if (y_missing) {
    std::fill(column + first, column + end, NA_REAL);
  } else if (panel_missing) {
    for (R_xlen_t i = first; i < end; ++i) {
      if (x_missing[i]) column[i] = NA_REAL;
    }
  }
}

NIVALTO_SIMD_CLONES
void euclidean_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                     const unsigned char* x_missing, const unsigned char* y_missing,
                     double* out) {
  const R_xlen_t panel = panel_rows(p);
  for (R_xlen_t first = 0; first < nx; first += panel) {
    const R_xlen_t end = std::min(nx, first + panel);
    const bool panel_missing = std::find(x_missing + first, x_missing + end, 1) != x_missing + end;
    R_xlen_t j = 0;
    for (; j + kTileColumns <= ny; j += kTileColumns) {
      panel_distances<kTileColumns>(x, nx, first, end, y, ny, j, p, out);
    }
    for (; j < ny; ++j) panel_distances<1>(x, nx, first, end, y, ny, j, p, out);
    for (j = 0; j < ny; ++j) {
      mark_missing(x_missing, panel_missing, y_missing[j], first, end, out + j * nx);
    }
  }
}

}  // namespace

Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  if (nx == 0 || ny == 0 || p == 0) return Rcpp::NumericMatrix(x.nrow(), y.nrow());

  // Every cell is written below, so the zero fill can be skipped.
  Rcpp::NumericMatrix result(Rcpp::no_init(x.nrow(), y.nrow()));
  const std::vector<unsigned char> x_missing = nivalto::missing_rows(x.begin(), nx, p);
  const std::vector<unsigned char> y_missing = nivalto::missing_rows(y.begin(), ny, p);
  euclidean_cells(x.begin(), nx, y.begin(), ny, p, x_missing.data(), y_missing.data(),
                  result.begin());
  nivalto::set_row_labels(result, x, y);
  return result;
}

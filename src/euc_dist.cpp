// Pairwise Euclidean distances between the rows of x and the rows of y.
#include "nivalto.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// Rows of x handled together: their squared sums stay in registers or L1 while
// the columns of x are read contiguously, one column at a time.
constexpr R_xlen_t kBlock = 64;

// cell[r] = distance between row first + r of x and row j of y. Each sum adds
// its terms in ascending column order, exactly as a plain per-cell loop does;
// Rows is a compile-time constant for full blocks, so the row loops vectorise.
template <class Rows>
__attribute__((always_inline)) inline void block_distances(const double* x, R_xlen_t nx, R_xlen_t first, Rows rows,
                            const double* y, R_xlen_t ny, R_xlen_t j, R_xlen_t p,
                            double* cell) {
  double sum[kBlock];
  for (R_xlen_t r = 0; r < rows; ++r) sum[r] = 0.0;
  for (R_xlen_t k = 0; k < p; ++k) {
    const double b = y[j + k * ny];
    const double* column = x + k * nx + first;
    for (R_xlen_t r = 0; r < rows; ++r) {
      const double d = column[r] - b;
      sum[r] += d * d;
    }
  }
  for (R_xlen_t r = 0; r < rows; ++r) cell[r] = std::sqrt(sum[r]);
}

using FullBlock = std::integral_constant<R_xlen_t, kBlock>;

// Rows of x in a panel: a panel's columns stay in L2 while every row of y
// passes over it, and each row of y then writes one long contiguous run of
// its result column.
inline R_xlen_t panel_rows(R_xlen_t p) {
  constexpr R_xlen_t kPanelBytes = 256 * 1024;
  const R_xlen_t rows = kPanelBytes / (static_cast<R_xlen_t>(sizeof(double)) * p);
  return std::max(kBlock, rows / kBlock * kBlock);
}

// A cell is NA as soon as either row holds a missing value: the per-pair scan
// would stop at that value, so no other outcome is possible.
NIVALTO_SIMD_CLONES
void euclidean_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                     const unsigned char* x_missing, const unsigned char* y_missing,
                     double* out) {
  const R_xlen_t panel = panel_rows(p);
  for (R_xlen_t panel_first = 0; panel_first < nx; panel_first += panel) {
    const R_xlen_t panel_end = std::min(nx, panel_first + panel);
    const bool panel_missing =
        std::find(x_missing + panel_first, x_missing + panel_end, 1) != x_missing + panel_end;
    for (R_xlen_t j = 0; j < ny; ++j) {
      double* column = out + j * nx;
      if (y_missing[j]) {
        std::fill(column + panel_first, column + panel_end, NA_REAL);
        continue;
      }
      for (R_xlen_t first = panel_first; first < panel_end; first += kBlock) {
        const R_xlen_t rows = std::min(kBlock, panel_end - first);
        if (rows == kBlock) {
          block_distances(x, nx, first, FullBlock{}, y, ny, j, p, column + first);
        } else {
          block_distances(x, nx, first, rows, y, ny, j, p, column + first);
        }
      }
      if (panel_missing) {
        for (R_xlen_t i = panel_first; i < panel_end; ++i) {
          if (x_missing[i]) column[i] = NA_REAL;
        }
      }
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

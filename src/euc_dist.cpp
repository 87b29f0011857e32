// Pairwise Euclidean distances between the rows of x and the rows of y.
#include "nivalto.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// Rows of x handled together: their squared sums stay in registers or L1 while
// the columns of x are read contiguously, one column at a time.
constexpr R_xlen_t kBlock = 64;

// sum[r] = squared distance between row first + r of x and row j of y, the terms
// added in ascending column order exactly as a plain per-cell loop adds them.
// Rows is a compile-time constant for full blocks, so the row loop vectorises.
template <class Rows>
inline void squared_sums(const double* x, R_xlen_t nx, R_xlen_t first, Rows rows,
                         const double* y, R_xlen_t ny, R_xlen_t j, R_xlen_t p, double* sum) {
  for (R_xlen_t r = 0; r < rows; ++r) sum[r] = 0.0;
  for (R_xlen_t k = 0; k < p; ++k) {
    const double b = y[j + k * ny];
    const double* column = x + k * nx + first;
    for (R_xlen_t r = 0; r < rows; ++r) {
      const double d = column[r] - b;
      sum[r] += d * d;
    }
  }
}

using FullBlock = std::integral_constant<R_xlen_t, kBlock>;

// A cell is NA as soon as either row holds a missing value: the per-pair scan
// would stop at that value, so no other outcome is possible.
NIVALTO_SIMD_CLONES
void euclidean_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                     const unsigned char* x_missing, const unsigned char* y_missing,
                     double* out) {
  double sum[kBlock];
  for (R_xlen_t first = 0; first < nx; first += kBlock) {
    const R_xlen_t rows = std::min(kBlock, nx - first);
    for (R_xlen_t j = 0; j < ny; ++j) {
      if (rows == kBlock) {
        squared_sums(x, nx, first, FullBlock{}, y, ny, j, p, sum);
      } else {
        squared_sums(x, nx, first, rows, y, ny, j, p, sum);
      }
      double* cell = out + j * nx + first;
      for (R_xlen_t r = 0; r < rows; ++r) cell[r] = std::sqrt(sum[r]);
      if (y_missing[j]) {
        std::fill(cell, cell + rows, NA_REAL);
      } else {
        for (R_xlen_t r = 0; r < rows; ++r) {
          if (x_missing[first + r]) cell[r] = NA_REAL;
        }
      }
    }
  }
}

}  // namespace

Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  Rcpp::NumericMatrix result(x.nrow(), y.nrow());
  if (nx == 0 || ny == 0 || p == 0) return result;

  const std::vector<unsigned char> x_missing = nivalto::missing_rows(x.begin(), nx, p);
  const std::vector<unsigned char> y_missing = nivalto::missing_rows(y.begin(), ny, p);
  euclidean_cells(x.begin(), nx, y.begin(), ny, p, x_missing.data(), y_missing.data(),
                  result.begin());
  nivalto::set_row_labels(result, x, y);
  return result;
}

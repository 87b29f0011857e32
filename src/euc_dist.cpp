// Pairwise Euclidean distances between the rows of x and the rows of y.
#include <nivalto/euclidean_pairwise.h>
#include <nivalto/rows.h>

#include <vector>

#include "glue.h"

namespace {

// Throughout, p counts columns and matrices are column-major; a non-null `failure` on return means
// `out` may be only partly written.
NIVALTO_SIMD_CLONES
void fill_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                const unsigned char* x_missing, const unsigned char* y_missing, double* out,
                std::exception_ptr& failure) noexcept {
  try {
    nivalto::euclidean_cells(x, nx, y, ny, p, x_missing, y_missing, NA_REAL, out);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  // p comes from x alone, so this must precede any read of y; even empty inputs with mismatched
  // columns stop here.
  nivalto::check_same_columns(x, y);
  // With p == 0, 3 rows against 2 give a 3 x 2 matrix of zeros, and set_row_labels is not reached.
  if (nx == 0 || ny == 0 || p == 0) return nivalto::new_matrix(nx, ny, "the distance matrix", 0);

  // Every cell is written below, so the zero fill can be skipped.
  Rcpp::NumericMatrix result = nivalto::new_matrix(nx, ny, "the distance matrix");
  const std::vector<unsigned char> x_missing = nivalto::rows_with_missing(x.begin(), nx, p);
  const std::vector<unsigned char> y_missing = nivalto::rows_with_missing(y.begin(), ny, p);
  std::exception_ptr failure;
  fill_cells(x.begin(), nx, y.begin(), ny, p, x_missing.data(), y_missing.data(), result.begin(),
             failure);
  // Must precede any use of result, whose cells had no fill and may be unset after a failure.
  nivalto::rethrow_caught(failure);
  nivalto::set_row_labels(result, x, y);
  return result;
}

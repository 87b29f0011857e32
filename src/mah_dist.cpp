// Pairwise Mahalanobis distances between the rows of x and the rows of y.
#include <nivalto/mahalanobis_pairwise.h>

#include "mahalanobis.h"

namespace {

NIVALTO_SIMD_CLONES
void fill_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                const double* inverse, double* out, std::exception_ptr& failure) noexcept {
  try {
    nivalto::mahalanobis_cells(x, nx, y, ny, p, inverse, NA_REAL, R_NaN, out);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Rcpp::NumericMatrix mah_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                             const Rcpp::NumericMatrix& cov) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_mahalanobis_shapes(x, y, cov);
  if (nx == 0 || ny == 0 || p == 0) return nivalto::new_matrix(nx, ny, "the distance matrix", 0);

  const Rcpp::NumericMatrix inverse = nivalto::solve_inverse(cov, p);
  // Every cell is written below, so the zero fill can be skipped.
  Rcpp::NumericMatrix result = nivalto::new_matrix(nx, ny, "the distance matrix");
  std::exception_ptr failure;
  fill_cells(x.begin(), nx, y.begin(), ny, p, inverse.begin(), result.begin(), failure);
  nivalto::rethrow_caught(failure);
  nivalto::set_row_labels(result, x, y);
  return result;
}

// For each row of x, the Mahalanobis distance to its nearest complete row of y.
#include <nivalto/mahalanobis_nearest.h>

#include "mahalanobis.h"

namespace {

NIVALTO_SIMD_CLONES
void search(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
            const double* inverse, double* out, std::exception_ptr& failure) noexcept {
  try {
    nivalto::mahalanobis_nearest(x, nx, y, ny, p, inverse, NA_REAL, out);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Rcpp::NumericVector mah_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                                 const Rcpp::NumericMatrix& cov) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_mahalanobis_shapes(x, y, cov);
  if (nx == 0) return nivalto::new_vector(0, "the distances");
  if (ny == 0 || p == 0) return nivalto::new_vector(nx, "the distances", NA_REAL);

  const Rcpp::NumericMatrix inverse = nivalto::solve_inverse(cov, p);
  // The search writes every element, so the result needs no fill.
  Rcpp::NumericVector result = nivalto::new_vector(nx, "the distances");
  std::exception_ptr failure;
  search(x.begin(), nx, y.begin(), ny, p, inverse.begin(), result.begin(), failure);
  nivalto::rethrow_caught(failure);
  return result;
}

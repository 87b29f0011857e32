// Distance from each row of x to its nearest row of y.
#include <nivalto/euclidean_nearest.h>
#include <nivalto/rows.h>

#include <cmath>
#include <vector>

#include "glue.h"

namespace {

NIVALTO_SIMD_CLONES
void search(const double* x, R_xlen_t nx, const std::vector<R_xlen_t>& rows, const double* y,
            R_xlen_t ny, R_xlen_t p, double* best, std::exception_ptr& failure) noexcept {
  try {
    nivalto::nearest_squared(x, nx, rows, y, ny, p, best);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  if (nx == 0) return nivalto::new_vector(0, "the distances");
  Rcpp::NumericVector result = nivalto::new_vector(nx, "the distances", NA_REAL);
  if (ny == 0 || p == 0) return result;

  // Only rows of x with finite values can be at a finite distance from a row of y.
  const std::vector<R_xlen_t> rows = nivalto::finite_rows(x.begin(), nx, p);
  std::vector<double> best(rows.size());
  std::exception_ptr failure;
  search(x.begin(), nx, rows, y.begin(), ny, p, best.data(), failure);
  nivalto::rethrow_caught(failure);
  for (std::size_t q = 0; q < rows.size(); ++q) {
    if (best[q] < R_PosInf) result[rows[q]] = std::sqrt(best[q]);
  }
  return result;
}

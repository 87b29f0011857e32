// For each row of x, the Mahalanobis distance to its nearest complete row of y.
#include "nivalto.h"

#include <algorithm>
#include <cmath>

namespace {

// A block of rows of x meets every candidate row of y in turn; each row keeps the
// smallest form it has seen. Only forms are compared: the clamp and the square
// root come last, so a negative form beats every positive one.
void nearest_distances(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                       const double* inverse, double* out) {
  // Values, not differences, decide here: a row with a missing value is never
  // searched for, nor ever a candidate.
  const std::vector<unsigned char> x_missing = nivalto::missing_rows(x, nx, p);
  const std::vector<unsigned char> y_missing = nivalto::missing_rows(y, ny, p);
  nivalto::DifferenceBlock block(p);
  std::vector<double> best(static_cast<size_t>(block.capacity()));
  for (R_xlen_t first = 0; first < nx; first += block.capacity()) {
    const R_xlen_t rows = std::min(block.capacity(), nx - first);
    std::fill(best.begin(), best.end(), R_PosInf);
    for (R_xlen_t j = 0; j < ny; ++j) {
      if (y_missing[j]) continue;
      block.forms(x, nx, first, rows, y, ny, j, inverse);
      const double* form = block.form();
      // A NaN form never wins, nor does a tie.
      for (R_xlen_t r = 0; r < rows; ++r) {
        if (form[r] < best[r]) best[r] = form[r];
      }
    }
    for (R_xlen_t r = 0; r < rows; ++r) {
      const double b = best[r];
      // An infinitely distant candidate is never reported.
      if (x_missing[first + r] || b == R_PosInf) {
        out[first + r] = NA_REAL;
      } else {
        out[first + r] = b > 0 ? std::sqrt(b) : 0.0;
      }
    }
  }
}

}  // namespace

Rcpp::NumericVector mah_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                                 const Rcpp::NumericMatrix& cov) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_mahalanobis_shapes(x, y, cov);
  if (nx == 0) return Rcpp::NumericVector(0);
  if (ny == 0 || p == 0) return Rcpp::NumericVector(nx, NA_REAL);

  const Rcpp::NumericMatrix inverse = nivalto::solve_inverse(cov, p);
  Rcpp::NumericVector result(nx);
  nearest_distances(x.begin(), nx, y.begin(), ny, p, inverse.begin(), result.begin());
  return result;
}

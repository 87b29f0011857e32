// Distance from each row of x to its nearest row of y.
#include "nivalto.h"

#include <cmath>

namespace {

// Smallest finite squared distance from row i of x to the complete rows of y,
// or +Inf when there is none. A candidate is given up once its partial sum
// reaches best: later terms are non-negative, so it could no longer win.
double nearest_squared(const double* x, R_xlen_t nx, R_xlen_t i, const double* y, R_xlen_t ny,
                       R_xlen_t p, const unsigned char* y_missing) {
  double best = R_PosInf;
  for (R_xlen_t j = 0; j < ny; ++j) {
    if (y_missing[j]) continue;
    double sum = 0.0;
    R_xlen_t k = 0;
    for (; k < p; ++k) {
      const double d = x[i + k * nx] - y[j + k * ny];
      sum += d * d;
      if (sum >= best) break;
    }
    // A NaN sum (the same infinity on both sides) fails this test too.
    if (k == p && sum < best) best = sum;
  }
  return best;
}

}  // namespace

Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  if (nx == 0) return Rcpp::NumericVector(0);
  Rcpp::NumericVector result(nx, NA_REAL);
  if (ny == 0 || p == 0) return result;

  const std::vector<unsigned char> x_missing = nivalto::missing_rows(x.begin(), nx, p);
  const std::vector<unsigned char> y_missing = nivalto::missing_rows(y.begin(), ny, p);
  for (R_xlen_t i = 0; i < nx; ++i) {
    if (x_missing[i]) continue;
    const double best = nearest_squared(x.begin(), nx, i, y.begin(), ny, p, y_missing.data());
    if (best < R_PosInf) result[i] = std::sqrt(best);
  }
  return result;
}

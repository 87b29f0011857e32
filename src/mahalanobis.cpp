// The shape checks and the call-back to R's solve shared by mah_dist and
// mah_dist_min.
#include "mahalanobis.h"

namespace nivalto {

void check_mahalanobis_shapes(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                              const Rcpp::NumericMatrix& cov) {
  check_same_columns(x, y);
  if (cov.nrow() != x.ncol() || cov.ncol() != x.ncol()) {
    Rcpp::stop("The covariance matrix 'cov' must be square and match the column dimension of "
               "'x' and 'y'.");
  }
}

Rcpp::NumericMatrix solve_inverse(const Rcpp::NumericMatrix& cov, R_xlen_t p) {
  const SEXP argument = cov;
  // The lookup may force a promise, so it runs under the protection as well.
  Rcpp::Shield<SEXP> value(Rcpp::unwindProtect([argument]() -> SEXP {
    const SEXP solve = PROTECT(Rf_findFun(Rf_install("solve"), R_GlobalEnv));
    const SEXP call = PROTECT(Rf_lang2(solve, argument));
    const SEXP inverse = Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
    return inverse;
  }));
  const Rcpp::NumericMatrix inverse = as_numeric_matrix(value, "The matrix returned by 'solve'");
  // A solve of the user's own may return any shape; never read past its end.
  if (inverse.nrow() != p || inverse.ncol() != p) {
    Rcpp::stop("The inverse returned by 'solve' must be a square matrix matching the columns "
               "of 'x' and 'y'.");
  }
  return inverse;
}

}  // namespace nivalto

// What the two Mahalanobis computations share on the R side: the shape checks
// and the inverse of cov from R's solve.
#ifndef NIVALTO_MAHALANOBIS_H
#define NIVALTO_MAHALANOBIS_H

#include "glue.h"

namespace nivalto {

// Stops unless x and y have the same number of columns and cov is square with
// that many rows and columns, reporting the columns of x and y first.
void check_mahalanobis_shapes(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                              const Rcpp::NumericMatrix& cov);

// The inverse of cov as R's solve returns it: solve is looked up from the global
// environment on every call, so a user's own solve is honoured, and an R error
// inside it reaches the caller unchanged. Stops unless the value is p x p.
Rcpp::NumericMatrix solve_inverse(const Rcpp::NumericMatrix& cov, R_xlen_t p);

}  // namespace nivalto

#endif

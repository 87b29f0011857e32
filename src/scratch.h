// What each computation needs besides its inputs and its result, for the
// message when that does not fit. The sizes are estimates from the inputs'
// shapes (row flags, row lists, the copy of y that the nearest-row index
// holds, category codes); small fixed buffers are left out.
#ifndef NIVALTO_SCRATCH_H
#define NIVALTO_SCRATCH_H

#include <string>

#include "glue.h"
#include "protect.h"

namespace nivalto {

inline std::string shape_of(const char* name, const Rcpp::NumericMatrix& m) {
  return tinyformat::format("'%s' (%d x %d)", name, m.nrow(), m.ncol());
}

inline Scratch pairwise_scratch(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  return {"the pairwise distances of " + shape_of("x", x) + " and " + shape_of("y", y),
          double(x.nrow()) + double(y.nrow())};
}

inline Scratch euclidean_nearest_scratch(const Rcpp::NumericMatrix& x,
                                         const Rcpp::NumericMatrix& y) {
  const double nx = x.nrow(), ny = y.nrow(), p = y.ncol();
  return {"the nearest-row search of " + shape_of("x", x) + " in " + shape_of("y", y),
          17 * nx + (31 + 8 * p) * ny};
}

inline Scratch mahalanobis_nearest_scratch(const Rcpp::NumericMatrix& x,
                                           const Rcpp::NumericMatrix& y) {
  return {"the nearest-row search of " + shape_of("x", x) + " in " + shape_of("y", y),
          double(x.nrow()) + double(y.nrow())};
}

// Each categorical column pair holds int codes and a double copy of them.
inline Scratch gower_scratch(const Rcpp::DataFrame& data1, const Rcpp::DataFrame& data2) {
  R_xlen_t categorical = 0;
  for (R_xlen_t j = 0; j < data1.size(); ++j) {
    if (!Rf_isNumeric(VECTOR_ELT(data1, j))) ++categorical;
  }
  const double rows = double(row_count(data1)) + double(row_count(data2));
  return {
      tinyformat::format("the codes of %d categorical columns over %.0f rows", categorical, rows),
      12 * rows * double(categorical)};
}

}  // namespace nivalto

#endif

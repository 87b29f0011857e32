// Internal declarations shared by the computations and the routine wrappers.
#ifndef NIVALTO_H
#define NIVALTO_H

#include <Rcpp.h>

#include <vector>

// Computations behind the registered routines.
Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y);
Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y);

// Kernels get an AVX2 clone picked at load time where the toolchain supports it;
// both clones do the same IEEE operations in the same order, so results agree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define NIVALTO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NIVALTO_SIMD_CLONES
#endif

namespace nivalto {

// Stops unless x and y have the same number of columns.
inline void check_same_columns(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  if (y.ncol() != x.ncol()) {
    Rcpp::stop("Matrices 'x' and 'y' must have the same number of columns.");
  }
}

// First element of a matrix's dimnames, or NULL.
inline SEXP row_labels_of(const Rcpp::NumericMatrix& m) {
  SEXP dimnames = Rf_getAttrib(m, R_DimNamesSymbol);
  if (Rf_isNull(dimnames) || Rf_xlength(dimnames) == 0) return R_NilValue;
  return VECTOR_ELT(dimnames, 0);
}

// Gives a pairwise distance matrix the row labels of x (its rows) and y (its
// columns); R's own setter validates and normalises the pair.
inline void set_row_labels(Rcpp::NumericMatrix& result, const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y) {
  Rcpp::List labels(2);
  labels[0] = row_labels_of(x);
  labels[1] = row_labels_of(y);
  Rf_setAttrib(result, R_DimNamesSymbol, labels);
}

// flags[r] is 1 when row r of the n x p column-major matrix m holds a missing value.
inline std::vector<unsigned char> missing_rows(const double* m, R_xlen_t n, R_xlen_t p) {
  std::vector<unsigned char> flags(static_cast<size_t>(n), 0);
  for (R_xlen_t k = 0; k < p; ++k) {
    const double* column = m + k * n;
    for (R_xlen_t r = 0; r < n; ++r) {
      if (R_isnancpp(column[r])) flags[r] = 1;
    }
  }
  return flags;
}

}  // namespace nivalto

#endif

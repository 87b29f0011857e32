// The R side of the computations: their declarations, and what they share in
// handling R objects (column checks, row labels). The kernels themselves live
// in inst/include/nivalto/ and know nothing of R.
#ifndef NIVALTO_GLUE_H
#define NIVALTO_GLUE_H

#include <R_ext/Visibility.h>
#include <Rcpp.h>

#include <exception>

#include "protect.h"

// The library is built with hidden visibility; this marks what it exports:
// the entry point, the wrappers and the computations.
#define NIVALTO_EXPORT attribute_visible

// Computations behind the registered routines.
NIVALTO_EXPORT Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x,
                                            const Rcpp::NumericMatrix& y);
NIVALTO_EXPORT Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x,
                                                const Rcpp::NumericMatrix& y);
NIVALTO_EXPORT Rcpp::NumericMatrix mah_dist(const Rcpp::NumericMatrix& x,
                                            const Rcpp::NumericMatrix& y,
                                            const Rcpp::NumericMatrix& cov);
NIVALTO_EXPORT Rcpp::NumericVector mah_dist_min(const Rcpp::NumericMatrix& x,
                                                const Rcpp::NumericMatrix& y,
                                                const Rcpp::NumericMatrix& cov);
NIVALTO_EXPORT Rcpp::NumericVector min_gower_rcpp(Rcpp::DataFrame data1, Rcpp::DataFrame data2,
                                                  int k);
// Range of the non-missing values of x; 0 when fewer than two are present.
NIVALTO_EXPORT double range_calc(const Rcpp::NumericVector& x);

// A kernel's entry point in a computation file gets an AVX2 clone, picked at load
// time where the toolchain supports it; the kernel is inlined into each clone,
// and both do the same IEEE operations in the same order, so results agree.
//
// GCC compiles a call through the clones' dispatcher as one that cannot throw:
// its caller has no unwind entry for it, so an exception leaving a clone
// (std::bad_alloc from the kernel's scratch storage, say) ends the process in
// std::terminate. So an entry point is noexcept and catches whatever its
// kernel throws into `failure`; its caller rethrows it with rethrow_caught().
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define NIVALTO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NIVALTO_SIMD_CLONES
#endif

namespace nivalto {

// Rethrows what a kernel's entry point caught, outside the clone.
inline void rethrow_caught(const std::exception_ptr& failure) {
  if (failure) std::rethrow_exception(failure);
}

// Stops unless x and y have the same number of columns.
inline void check_same_columns(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  if (y.ncol() != x.ncol()) {
    Rcpp::stop("Matrices 'x' and 'y' must have the same number of columns.");
  }
}

// First element of a matrix's dimnames, or NULL.
inline SEXP row_labels_of(SEXP m) {
  SEXP dimnames = Rf_getAttrib(m, R_DimNamesSymbol);
  if (Rf_isNull(dimnames) || Rf_xlength(dimnames) == 0) return R_NilValue;
  return VECTOR_ELT(dimnames, 0);
}

// Gives a pairwise distance matrix the row labels of x (its rows) and y (its
// columns); R's own setter validates and normalises the pair, and may raise
// an error, so it runs protected.
inline void set_row_labels(Rcpp::NumericMatrix& result, const Rcpp::NumericMatrix& x,
                           const Rcpp::NumericMatrix& y) {
  const SEXP cells = result, x_object = x, y_object = y;
  protected_call([cells, x_object, y_object] {
    const SEXP labels = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(labels, 0, row_labels_of(x_object));
    SET_VECTOR_ELT(labels, 1, row_labels_of(y_object));
    Rf_setAttrib(cells, R_DimNamesSymbol, labels);
    UNPROTECT(1);
  });
}

}  // namespace nivalto

#endif

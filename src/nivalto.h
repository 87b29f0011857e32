// Internal declarations shared by the computations and the routine wrappers.
#ifndef NIVALTO_H
#define NIVALTO_H

#include <Rcpp.h>

#include <cstring>
#include <vector>

// Computations behind the registered routines.
Rcpp::NumericMatrix euc_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y);
Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y);
Rcpp::NumericMatrix mah_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                             const Rcpp::NumericMatrix& cov);
Rcpp::NumericVector mah_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                                 const Rcpp::NumericMatrix& cov);
Rcpp::NumericVector min_gower_rcpp(Rcpp::DataFrame data1, Rcpp::DataFrame data2, int k);

// Kernels get an AVX2 clone picked at load time where the toolchain supports it;
// both clones do the same IEEE operations in the same order, so results agree.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define NIVALTO_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NIVALTO_SIMD_CLONES
#endif

// A kernel's helpers are inlined into each of its clones, so that they are
// compiled for the clone's instruction set and not for the baseline only.
#if defined(__GNUC__)
#define NIVALTO_INLINE inline __attribute__((always_inline))
#else
#define NIVALTO_INLINE inline
#endif

namespace nivalto {

// Four doubles that one instruction handles where the target has vectors (a
// GCC and clang extension). Every operation on them is the IEEE operation lane
// by lane, so the lanes hold exactly what four plain scalar loops would.
typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));

// Lanes move through memory and references, never by value: the calling
// convention for vectors differs between the clones.
NIVALTO_INLINE void load_lanes(Lanes& lanes, const double* from) {
  std::memcpy(&lanes, from, sizeof lanes);
}
NIVALTO_INLINE void store_lanes(const Lanes& lanes, double* to) {
  std::memcpy(to, &lanes, sizeof lanes);
}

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

// Stops unless x and y have the same number of columns and cov is square with
// that many rows and columns, reporting the columns of x and y first.
inline void check_mahalanobis_shapes(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                                     const Rcpp::NumericMatrix& cov) {
  check_same_columns(x, y);
  if (cov.nrow() != x.ncol() || cov.ncol() != x.ncol()) {
    Rcpp::stop("The covariance matrix 'cov' must be square and match the column dimension of "
               "'x' and 'y'.");
  }
}

// The inverse of cov as R's solve returns it: solve is looked up from the global
// environment on every call, so a user's own solve is honoured, and an R error
// inside it reaches the caller unchanged. Stops unless the value is p x p.
Rcpp::NumericMatrix solve_inverse(const Rcpp::NumericMatrix& cov, R_xlen_t p);

// Differences of a block of rows of x against one row of y, stored once so that
// the quadratic forms of the block read them contiguously. Row r of the block
// is row first + r of x; rows past the block's end are zero padding.
class DifferenceBlock {
 public:
  // Scratch for p > 0 columns, allocated once per call.
  explicit DifferenceBlock(R_xlen_t p);

  // Rows of x that one block holds.
  R_xlen_t capacity() const { return capacity_; }

  // Stores x[first + r, k] - y[j, k] for r < rows and every column k, then each
  // row's quadratic form d' inverse d into form(), summed as
  // sum_k d_k * (sum_l d_l * inverse[l, k]) from 0 in ascending index order.
  void forms(const double* x, R_xlen_t nx, R_xlen_t first, R_xlen_t rows, const double* y,
             R_xlen_t ny, R_xlen_t j, const double* inverse);

  const double* form() const { return form_.data(); }

  // Cell of a pairwise matrix for block row r whose form is NaN: NA when a
  // difference is missing, +Inf when one is infinite, NaN otherwise.
  double nan_form_cell(R_xlen_t r) const;

 private:
  R_xlen_t p_, capacity_;
  std::vector<double> difference_;  // column k of the block starts at k * capacity_
  std::vector<double> form_;
};

}  // namespace nivalto

#endif

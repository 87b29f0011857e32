// Pairwise Mahalanobis distances between the rows of x and the rows of y, and the
// pieces both Mahalanobis computations share: the inverse from R's solve and the
// quadratic forms of a block of rows.
#include "nivalto.h"

#include <algorithm>
#include <cmath>

namespace {

using nivalto::Lanes;
using nivalto::load_lanes;
using nivalto::store_lanes;

// Rows of a block whose inner sums are held in registers together: two Lanes.
constexpr R_xlen_t kLanes = 8;
// Differences of one block, at most: 32 KiB, so the block stays in L1.
constexpr R_xlen_t kBlockDoubles = 4096;
constexpr R_xlen_t kMaxBlockRows = 256;

// total[u] += d_k * (sum_l d_l * inverse[l, k]) for the Columns columns k from
// `column` on and the kLanes rows of d, every sum from 0 in ascending order. The
// inner sums of several columns run side by side so the additions do not wait
// on each other; each one still sees its terms in the plain order.
template <int Columns>
NIVALTO_INLINE void add_form_terms(const double* d, R_xlen_t stride, R_xlen_t p,
                                  const double* inverse, R_xlen_t column, double* total) {
  Lanes low[Columns] = {}, high[Columns] = {};
  Lanes d_low, d_high;
  for (R_xlen_t l = 0; l < p; ++l) {
    load_lanes(d_low, d + l * stride);
    load_lanes(d_high, d + l * stride + 4);
#pragma GCC unroll 4
    for (int c = 0; c < Columns; ++c) {
      const double w = inverse[l + (column + c) * p];
      const Lanes weight = {w, w, w, w};
      low[c] += d_low * weight;
      high[c] += d_high * weight;
    }
  }
  Lanes total_low, total_high;
  load_lanes(total_low, total);
  load_lanes(total_high, total + 4);
#pragma GCC unroll 4
  for (int c = 0; c < Columns; ++c) {
    const double* dk = d + (column + c) * stride;
    load_lanes(d_low, dk);
    load_lanes(d_high, dk + 4);
    total_low += d_low * low[c];
    total_high += d_high * high[c];
  }
  store_lanes(total_low, total);
  store_lanes(total_high, total + 4);
}

// add_form_terms for the columns from k up to `end`, Columns at a time, over all
// `rows` rows of the block; returns the first column left over.
template <int Columns>
NIVALTO_INLINE R_xlen_t add_block_terms(const double* d, R_xlen_t stride, R_xlen_t rows,
                                       R_xlen_t p, const double* inverse, R_xlen_t k,
                                       R_xlen_t end, double* form) {
  for (; k + Columns <= end; k += Columns) {
    for (R_xlen_t r = 0; r < rows; r += kLanes) {
      add_form_terms<Columns>(d + r, stride, p, inverse, k, form + r);
    }
  }
  return k;
}

// form[r] = d_r' inverse d_r for the `rows` rows of d (a multiple of kLanes),
// whose column k starts at d + k * stride. Columns are taken four at a time
// across the whole block, so those columns of the inverse stay in L1; a tail
// of one or two is evened out with the last four (3 + 2, 3 + 3), since a group
// of fewer columns has too few sums to keep the adders busy.
NIVALTO_SIMD_CLONES
void quadratic_forms(const double* d, R_xlen_t stride, R_xlen_t rows, R_xlen_t p,
                     const double* inverse, double* form) {
  std::fill(form, form + rows, 0.0);
  const R_xlen_t left = p % 4;
  const R_xlen_t tail = (left == 1 || left == 2) && p > 4 ? left + 4 : left;
  R_xlen_t k = add_block_terms<4>(d, stride, rows, p, inverse, 0, p - tail, form);
  k = add_block_terms<3>(d, stride, rows, p, inverse, k, p, form);
  k = add_block_terms<2>(d, stride, rows, p, inverse, k, p, form);
  add_block_terms<1>(d, stride, rows, p, inverse, k, p, form);
}

// d[k * stride + r] = x[first + r, k] - y[j, k] for r < rows, zeros up to `padded`.
NIVALTO_SIMD_CLONES
void row_differences(const double* x, R_xlen_t nx, R_xlen_t first, R_xlen_t rows,
                     R_xlen_t padded, const double* y, R_xlen_t ny, R_xlen_t j, R_xlen_t p,
                     double* d, R_xlen_t stride) {
  for (R_xlen_t k = 0; k < p; ++k) {
    const double b = y[j + k * ny];
    const double* column = x + k * nx + first;
    double* dk = d + k * stride;
    const Lanes y_value = {b, b, b, b};
    R_xlen_t r = 0;
    for (; r + 4 <= rows; r += 4) {
      Lanes difference;
      load_lanes(difference, column + r);
      difference -= y_value;
      store_lanes(difference, dk + r);
    }
    for (; r < rows; ++r) dk[r] = column[r] - b;
    std::fill(dk + rows, dk + padded, 0.0);
  }
}

// Every cell, for one block of rows of x at a time against each row of y in turn.
void mahalanobis_cells(const double* x, R_xlen_t nx, const double* y, R_xlen_t ny, R_xlen_t p,
                       const double* inverse, double* out) {
  nivalto::DifferenceBlock block(p);
  for (R_xlen_t first = 0; first < nx; first += block.capacity()) {
    const R_xlen_t rows = std::min(block.capacity(), nx - first);
    for (R_xlen_t j = 0; j < ny; ++j) {
      block.forms(x, nx, first, rows, y, ny, j, inverse);
      const double* form = block.form();
      double* cell = out + j * nx + first;
      // A negative form comes from rounding or a cov that is not positive definite.
      for (R_xlen_t r = 0; r < rows; ++r) cell[r] = form[r] > 0 ? std::sqrt(form[r]) : 0.0;
      for (R_xlen_t r = 0; r < rows; ++r) {
        if (std::isnan(form[r])) cell[r] = block.nan_form_cell(r);
      }
    }
  }
}

}  // namespace

namespace nivalto {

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
  const Rcpp::NumericMatrix inverse(static_cast<SEXP>(value));
  // A solve of the user's own may return any shape; never read past its end.
  if (inverse.nrow() != p || inverse.ncol() != p) {
    Rcpp::stop("The inverse returned by 'solve' must be a square matrix matching the columns "
               "of 'x' and 'y'.");
  }
  return inverse;
}

DifferenceBlock::DifferenceBlock(R_xlen_t p)
    : p_(p),
      capacity_(std::clamp(kBlockDoubles / p / kLanes * kLanes, kLanes, kMaxBlockRows)),
      difference_(static_cast<size_t>(capacity_ * p)),
      form_(static_cast<size_t>(capacity_)) {}

void DifferenceBlock::forms(const double* x, R_xlen_t nx, R_xlen_t first, R_xlen_t rows,
                            const double* y, R_xlen_t ny, R_xlen_t j, const double* inverse) {
  const R_xlen_t padded = (rows + kLanes - 1) / kLanes * kLanes;
  row_differences(x, nx, first, rows, padded, y, ny, j, p_, difference_.data(), capacity_);
  quadratic_forms(difference_.data(), capacity_, padded, p_, inverse, form_.data());
}

double DifferenceBlock::nan_form_cell(R_xlen_t r) const {
  bool infinite = false;
  for (R_xlen_t k = 0; k < p_; ++k) {
    const double d = difference_[k * capacity_ + r];
    // The difference, not the values, is tested: Inf - Inf is missing too.
    if (R_isnancpp(d)) return NA_REAL;
    if (std::isinf(d)) infinite = true;
  }
  // No difference is missing: an infinite one puts the rows infinitely far apart.
  return infinite ? R_PosInf : R_NaN;
}

}  // namespace nivalto

Rcpp::NumericMatrix mah_dist(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                             const Rcpp::NumericMatrix& cov) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_mahalanobis_shapes(x, y, cov);
  if (nx == 0 || ny == 0 || p == 0) return Rcpp::NumericMatrix(x.nrow(), y.nrow());

  const Rcpp::NumericMatrix inverse = nivalto::solve_inverse(cov, p);
  // Every cell is written below, so the zero fill can be skipped.
  Rcpp::NumericMatrix result(Rcpp::no_init(x.nrow(), y.nrow()));
  mahalanobis_cells(x.begin(), nx, y.begin(), ny, p, inverse.begin(), result.begin());
  nivalto::set_row_labels(result, x, y);
  return result;
}

// Mahalanobis quadratic forms d' inverse d for a block of rows of x against
// one row of y, shared by the pairwise and the nearest-row computations.
//
// Each form is summed as sum_k d_k * (sum_l d_l * inverse[l, k]), both sums
// from 0 in ascending index order and every product rounded before it is
// added, so the pairwise matrix and the nearest-row search agree to the bit.
#ifndef NIVALTO_QUADRATIC_FORMS_H
#define NIVALTO_QUADRATIC_FORMS_H

#include <algorithm>
#include <vector>

#include "common.h"

namespace nivalto {
namespace quadratic_forms {

// Rows of a block whose inner sums are held in registers together: two Lanes.
constexpr Index kRowsPerGroup = 2 * kLaneCount;
// Differences of one block, at most: 32 KiB, so the block stays in L1.
constexpr Index kBlockDoubles = 4096;
constexpr Index kMaxBlockRows = 256;

// total[u] += d_k * (sum_l d_l * inverse[l, k]) for the Columns columns k from
// `column` on and the kRowsPerGroup rows of d, every sum from 0 in ascending
// order. The inner sums of several columns run side by side so the additions
// do not wait on each other; each one still sees its terms in the plain order.
template <int Columns>
NIVALTO_INLINE void add_form_terms(const double* d, Index stride, Index p, const double* inverse,
                                   Index column, double* total) {
  Lanes low[Columns] = {}, high[Columns] = {};
  Lanes d_low, d_high;
  for (Index l = 0; l < p; ++l) {
    load_lanes(d_low, d + l * stride);
    load_lanes(d_high, d + l * stride + kLaneCount);
#pragma GCC unroll 4
    for (int c = 0; c < Columns; ++c) {
      Lanes weight;
      broadcast(weight, inverse[l + (column + c) * p]);
      low[c] += d_low * weight;
      high[c] += d_high * weight;
    }
  }
  Lanes total_low, total_high;
  load_lanes(total_low, total);
  load_lanes(total_high, total + kLaneCount);
#pragma GCC unroll 4
  for (int c = 0; c < Columns; ++c) {
    const double* dk = d + (column + c) * stride;
    load_lanes(d_low, dk);
    load_lanes(d_high, dk + kLaneCount);
    total_low += d_low * low[c];
    total_high += d_high * high[c];
  }
  store_lanes(total_low, total);
  store_lanes(total_high, total + kLaneCount);
}

// add_form_terms for the columns from k up to `end`, Columns at a time, over all
// `rows` rows of the block; returns the first column left over.
template <int Columns>
NIVALTO_INLINE Index add_block_terms(const double* d, Index stride, Index rows, Index p,
                                     const double* inverse, Index k, Index end, double* form) {
  for (; k + Columns <= end; k += Columns) {
    for (Index r = 0; r < rows; r += kRowsPerGroup) {
      add_form_terms<Columns>(d + r, stride, p, inverse, k, form + r);
    }
  }
  return k;
}

// form[r] = d_r' inverse d_r for the `rows` rows of d (a multiple of
// kRowsPerGroup), whose column k starts at d + k * stride. Columns are taken
// four at a time across the whole block, so those columns of the inverse stay
// in L1; a tail of one or two is evened out with the last four (3 + 2, 3 + 3),
// since a group of fewer columns has too few sums to keep the adders busy.
NIVALTO_INLINE void block_forms(const double* d, Index stride, Index rows, Index p,
                                const double* inverse, double* form) {
  std::fill(form, form + rows, 0.0);
  const Index left = p % 4;
  const Index tail = (left == 1 || left == 2) && p > 4 ? left + 4 : left;
  Index k = add_block_terms<4>(d, stride, rows, p, inverse, 0, p - tail, form);
  k = add_block_terms<3>(d, stride, rows, p, inverse, k, p, form);
  k = add_block_terms<2>(d, stride, rows, p, inverse, k, p, form);
  add_block_terms<1>(d, stride, rows, p, inverse, k, p, form);
}

// d[k * stride + r] = x[first + r, k] - y[j, k] for r < rows, zeros up to `padded`.
NIVALTO_INLINE void row_differences(const double* x, Index nx, Index first, Index rows,
                                    Index padded, const double* y, Index ny, Index j, Index p,
                                    double* d, Index stride) {
  for (Index k = 0; k < p; ++k) {
    const double b = y[j + k * ny];
    const double* column = x + k * nx + first;
    double* dk = d + k * stride;
    Lanes y_value;
    broadcast(y_value, b);
    Index r = 0;
    for (; r + kLaneCount <= rows; r += kLaneCount) {
      Lanes difference;
      load_lanes(difference, column + r);
      difference -= y_value;
      store_lanes(difference, dk + r);
    }
    for (; r < rows; ++r) dk[r] = column[r] - b;
    std::fill(dk + rows, dk + padded, 0.0);
  }
}

}  // namespace quadratic_forms

// Differences of a block of rows of x against one row of y, stored once so that
// the quadratic forms of the block read them contiguously. Row r of the block
// is row first + r of x; rows past the block's end are zero padding.
class DifferenceBlock {
 public:
  // Scratch for p > 0 columns, allocated once per call.
  explicit DifferenceBlock(Index p)
      : p_(p),
        capacity_(std::clamp(quadratic_forms::kBlockDoubles / p / quadratic_forms::kRowsPerGroup *
                                 quadratic_forms::kRowsPerGroup,
                             quadratic_forms::kRowsPerGroup, quadratic_forms::kMaxBlockRows)),
        difference_(static_cast<std::size_t>(capacity_ * p)),
        form_(static_cast<std::size_t>(capacity_)) {}

  // Rows of x that one block holds.
  Index capacity() const { return capacity_; }

  // Stores x[first + r, k] - y[j, k] for r < rows and every column k of x (nx x p)
  // and y (ny x p), then each row's quadratic form d' inverse d into form().
  NIVALTO_INLINE void forms(const double* x, Index nx, Index first, Index rows, const double* y,
                            Index ny, Index j, const double* inverse) {
    namespace qf = quadratic_forms;
    const Index padded = (rows + qf::kRowsPerGroup - 1) / qf::kRowsPerGroup * qf::kRowsPerGroup;
    qf::row_differences(x, nx, first, rows, padded, y, ny, j, p_, difference_.data(), capacity_);
    qf::block_forms(difference_.data(), capacity_, padded, p_, inverse, form_.data());
  }

  const double* form() const { return form_.data(); }

  // Cell of a pairwise matrix for block row r whose form is NaN: `missing` when
  // a difference is missing, +Inf when one is infinite, `undefined` otherwise.
  double nan_form_cell(Index r, double missing, double undefined) const {
    bool infinite = false;
    for (Index k = 0; k < p_; ++k) {
      const double d = difference_[k * capacity_ + r];
      // The difference, not the values, is tested: Inf - Inf is missing too.
      if (is_missing(d)) return missing;
      if (std::isinf(d)) infinite = true;
    }
    // No difference is missing: an infinite one puts the rows infinitely far apart.
    return infinite ? kInfinity : undefined;
  }

 private:
  Index p_, capacity_;
  std::vector<double> difference_;  // column k of the block starts at k * capacity_
  std::vector<double> form_;
};

}  // namespace nivalto

#endif

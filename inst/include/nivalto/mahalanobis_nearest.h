// Mahalanobis distance from each row of x to its nearest complete row of y.
#ifndef NIVALTO_MAHALANOBIS_NEAREST_H
#define NIVALTO_MAHALANOBIS_NEAREST_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "common.h"
#include "mahalanobis_pruned.h"
#include "quadratic_forms.h"
#include "rows.h"

namespace nivalto {

// out[i] is the distance from row i of x (nx x p) to its nearest row of y
// (ny x p) under the p x p `inverse`, or `missing`. Only forms are compared:
// the clamp and the square root come last, so a negative form beats every
// positive one. Values, not differences, decide what is missing: a row with a
// missing value is never searched for, nor ever a candidate. p > 0.
// Every pair is compared: the plain scan, in blocks of rows of x.
NIVALTO_INLINE void mahalanobis_nearest_scan(const double* x, Index nx, const double* y, Index ny,
                                             Index p, const double* inverse, double missing,
                                             double* out) {
  const std::vector<unsigned char> x_missing = rows_with_missing(x, nx, p);
  const std::vector<unsigned char> y_missing = rows_with_missing(y, ny, p);
  DifferenceBlock block(p);
  std::vector<double> best(static_cast<std::size_t>(block.capacity()));
  for (Index first = 0; first < nx; first += block.capacity()) {
    const Index rows = std::min(block.capacity(), nx - first);
    std::fill(best.begin(), best.end(), kInfinity);
    for (Index j = 0; j < ny; ++j) {
      if (y_missing[j]) continue;
      block.forms(x, nx, first, rows, y, ny, j, inverse);
      const double* form = block.form();
      // A NaN form never wins, nor does a tie.
      for (Index r = 0; r < rows; ++r) {
        if (form[r] < best[r]) best[r] = form[r];
      }
    }
    for (Index r = 0; r < rows; ++r) {
      const double b = best[r];
      // An infinitely distant candidate is never reported.
      if (x_missing[first + r] || b == kInfinity) {
        out[first + r] = missing;
      } else {
        out[first + r] = b > 0 ? std::sqrt(b) : 0.0;
      }
    }
  }
}

// Rows of x from which the pruned search pays: it builds its tree once, at
// about (200 + 37 p) ns per row of y, where the scan spends about
// (1.2 + 0.11 p^2) ns per pair (one core of a 2020s x86-64); the factor 2.5
// leaves room for the search itself, which costs most on data without
// structure (at p = 20 about half the scan's time per row).
inline double pruned_min_rows(Index p) {
  const double columns = static_cast<double>(p);
  return 2.5 * (200 + 37 * columns) / (1.2 + 0.11 * columns * columns);
}

// mahalanobis_nearest_scan's results, through the pruned search wherever its
// bounds can be proven (an inverse with a safely positive definite symmetric
// part, data far from overflow) and its trial finds it cheaper, and through
// the scan otherwise.
NIVALTO_INLINE void mahalanobis_nearest(const double* x, Index nx, const double* y, Index ny,
                                        Index p, const double* inverse, double missing,
                                        double* out) {
  if (static_cast<double>(nx) < pruned_min_rows(p)) {
    mahalanobis_nearest_scan(x, nx, y, ny, p, inverse, missing, out);
    return;
  }
  std::vector<unsigned char> answered;
  if (mahalanobis_nearest_pruned(x, nx, y, ny, p, inverse, missing, out, answered)) return;
  if (answered.empty()) {
    mahalanobis_nearest_scan(x, nx, y, ny, p, inverse, missing, out);
    return;
  }
  // The rows the trial left, gathered so that the scan reads them in blocks.
  std::vector<Index> rest;
  for (Index i = 0; i < nx; ++i) {
    if (!answered[i]) rest.push_back(i);
  }
  const Index n = static_cast<Index>(rest.size());
  std::vector<double> rows(static_cast<std::size_t>(n * p)), found(static_cast<std::size_t>(n));
  for (Index k = 0; k < p; ++k) {
    for (Index t = 0; t < n; ++t) rows[t + k * n] = x[rest[t] + k * nx];
  }
  if (n > 0) mahalanobis_nearest_scan(rows.data(), n, y, ny, p, inverse, missing, found.data());
  for (Index t = 0; t < n; ++t) out[rest[t]] = found[t];
}

}  // namespace nivalto

#endif

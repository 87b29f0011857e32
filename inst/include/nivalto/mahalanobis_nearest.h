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

// Pairs below this count are scanned: setting up the pruned search would cost
// more than it saves.
constexpr Index kPrunedMinPairs = 2048;

// mahalanobis_nearest_scan's results, through the pruned search wherever its
// bounds can be proven (an inverse with a safely positive definite symmetric
// part, data far from overflow), and through the scan otherwise.
NIVALTO_INLINE void mahalanobis_nearest(const double* x, Index nx, const double* y, Index ny,
                                        Index p, const double* inverse, double missing,
                                        double* out) {
  if (static_cast<double>(nx) * static_cast<double>(ny) >= kPrunedMinPairs &&
      mahalanobis_nearest_pruned(x, nx, y, ny, p, inverse, missing, out)) {
    return;
  }
  mahalanobis_nearest_scan(x, nx, y, ny, p, inverse, missing, out);
}

}  // namespace nivalto

#endif

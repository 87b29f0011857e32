// Distance from each row of x to its nearest row of y.
//
// The result for a row of x is the square root of the smallest finite sum of
// squared differences, summed in ascending column order, over the rows of y
// without a missing value. Only rows of x whose values are all finite are
// searched: any other row meets an infinite or NaN sum for every candidate.
// Candidates need no such filter in the scan, since a missing or infinite
// value in a row of y makes its sum NaN or infinite and it never wins.
#ifndef NIVALTO_EUCLIDEAN_NEAREST_H
#define NIVALTO_EUCLIDEAN_NEAREST_H

#include <algorithm>
#include <vector>

#include "common.h"
#include "nearest_index.h"
#include "nearest_scan.h"
#include "rows.h"

namespace nivalto {

// best[q] is the smallest finite squared distance between row rows[q] of x
// (nx x p) and the rows of y (ny x p), or +Inf when there is none. p > 0.
NIVALTO_INLINE void nearest_squared(const double* x, Index nx, const std::vector<Index>& rows,
                                    const double* y, Index ny, Index p, double* best) {
  const Index n_rows = Index(rows.size());
  std::fill(best, best + n_rows, kInfinity);
  if (nearest_index::pays_off(n_rows, ny, p)) {
    NearestIndex index(y, ny, p, finite_rows(y, ny, p));
    std::vector<double> query(static_cast<std::size_t>(p));
    for (Index q = 0; q < n_rows; ++q) {
      for (Index k = 0; k < p; ++k) query[k] = x[rows[q] + k * nx];
      best[q] = index.nearest_squared(query.data());
    }
  } else {
    scan_nearest(x, nx, rows.data(), n_rows, y, ny, p, best);
  }
}

}  // namespace nivalto

#endif

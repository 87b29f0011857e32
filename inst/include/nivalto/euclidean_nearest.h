// Distance from each row of x to its nearest row of y.
//
// The result for a row of x is the square root of the smallest finite sum of
// squared differences, summed in ascending column order, over the rows of y
// without a missing value. Only rows of x whose values are all finite are
// searched: any other row meets an infinite or NaN sum for every candidate.
// Candidates need no such filter in the scan, since a missing or infinite
// value in a row of y makes its sum NaN or infinite and it never wins; the
// index holds the rows of y with finite values only, for the same reason.
//
// Both paths give the same sums, so the choice between them is one of speed
// alone. How well a tree prunes depends on the data (real data with few
// effective dimensions prune well in many columns, uniform data poorly in
// few), so a trial on a sample of the queries decides.
#ifndef NIVALTO_EUCLIDEAN_NEAREST_H
#define NIVALTO_EUCLIDEAN_NEAREST_H

#include <algorithm>
#include <vector>

#include "common.h"
#include "nearest_index.h"
#include "nearest_scan.h"
#include "rows.h"

namespace nivalto {
namespace nearest_index {

// Below these sizes the scan is too cheap for a tree to pay for its building.
constexpr Index kMinCandidates = 256;
constexpr Index kMinQueries = 16;
// Queries searched by the trial, spread over the tree, and the fewest it
// searches before it may stop early.
constexpr Index kTrialQueries = 64;
constexpr Index kMinTrialQueries = 8;
// One candidate column of the scan costs about this many units of the tree's
// work (a unit sums one column of four candidates; the scan sums 4 queries
// against 8 candidates from registers). Calibrated from timings of both paths
// on flights, diamonds and normal data, p = 3 to 50.
constexpr double kScanColumnCost = 0.06;

// Positions 0, ..., n - 1 of the queries ordered by the leaf each descends to.
inline std::vector<Index> leaf_order(const NearestIndex& index, const double* x, Index nx,
                                     const std::vector<Index>& rows, Index p) {
  const Index n = Index(rows.size());
  std::vector<Index> leaf(static_cast<std::size_t>(n));
  std::vector<Index> start(static_cast<std::size_t>(index.node_count() + 1), 0);
  std::vector<double> query(static_cast<std::size_t>(p));
  for (Index q = 0; q < n; ++q) {
    for (Index k = 0; k < p; ++k) query[k] = x[rows[q] + k * nx];
    leaf[q] = index.home_leaf(query.data());
    ++start[leaf[q] + 1];
  }
  for (Index id = 0; id < index.node_count(); ++id) start[id + 1] += start[id];
  std::vector<Index> order(static_cast<std::size_t>(n));
  for (Index q = 0; q < n; ++q) order[start[leaf[q]]++] = q;
  return order;
}

// Whether rows a and b of x hold equal values in every column.
NIVALTO_INLINE bool same_row(const double* x, Index nx, Index a, Index b, Index p) {
  for (Index k = 0; k < p; ++k) {
    if (!(x[a + k * nx] == x[b + k * nx])) return false;
  }
  return true;
}

// *best becomes the squared distance from row `row` of x to its nearest indexed row.
NIVALTO_INLINE void search(NearestIndex& index, const double* x, Index nx, Index row, Index p,
                           double* query, double* best) {
  for (Index k = 0; k < p; ++k) query[k] = x[row + k * nx];
  *best = index.nearest_squared(query);
}

}  // namespace nearest_index

// best[q] is the smallest finite squared distance between row rows[q] of x
// (nx x p) and the rows of y (ny x p), or +Inf when there is none. p > 0.
NIVALTO_INLINE void nearest_squared(const double* x, Index nx, const std::vector<Index>& rows,
                                    const double* y, Index ny, Index p, double* best) {
  namespace ni = nearest_index;
  const Index n_rows = Index(rows.size());
  std::fill(best, best + n_rows, kInfinity);
  if (n_rows < ni::kMinQueries || ny < ni::kMinCandidates) {
    scan_nearest(x, nx, rows.data(), n_rows, y, ny, p, best);
    return;
  }
  NearestIndex index(y, ny, p, finite_rows(y, ny, p));
  if (index.empty()) return;
  const std::vector<Index> order = ni::leaf_order(index, x, nx, rows, p);
  std::vector<double> query(static_cast<std::size_t>(p));
  // The trial's answers are kept; it takes queries evenly spread in leaf order,
  // and stops early once the tree has cost twice what the scan would have.
  const Index planned = std::min(n_rows, ni::kTrialQueries);
  const double scan_per_query = ni::kScanColumnCost * double(ny) * double(p);
  std::vector<unsigned char> answered(static_cast<std::size_t>(n_rows), 0);
  Index tried = 0;
  while (tried < planned) {
    // Slots in a shuffled order (37 does not divide 64), so an early stop has
    // sampled the whole tree.
    const Index slot = planned == ni::kTrialQueries ? tried * 37 % planned : tried;
    const Index q = order[slot * n_rows / planned];
    ni::search(index, x, nx, rows[q], p, query.data(), best + q);
    answered[q] = 1;
    ++tried;
    if (tried >= ni::kMinTrialQueries && index.work() > 2 * scan_per_query * double(tried)) break;
  }
  const double tree_cost = index.work() / double(tried) * double(n_rows - tried);
  const double scan_cost = scan_per_query * double(n_rows - tried);
  if (tree_cost < scan_cost) {
    // Equal queries sit side by side in leaf order, and count data repeat
    // rows often: a query equal to the one before it (== in every column,
    // so +0 and -0 alike, which give equal squares) takes its answer.
    Index previous = -1;
    for (const Index q : order) {
      if (!answered[q]) {
        if (previous >= 0 && ni::same_row(x, nx, rows[q], rows[previous], p)) {
          best[q] = best[previous];
        } else {
          ni::search(index, x, nx, rows[q], p, query.data(), best + q);
        }
      }
      previous = q;
    }
    return;
  }
  std::vector<Index> rest_rows;
  for (Index q = 0; q < n_rows; ++q) {
    if (!answered[q]) rest_rows.push_back(rows[q]);
  }
  std::vector<double> rest_best(rest_rows.size(), kInfinity);
  scan_nearest(x, nx, rest_rows.data(), Index(rest_rows.size()), y, ny, p, rest_best.data());
  Index at = 0;
  for (Index q = 0; q < n_rows; ++q) {
    if (!answered[q]) best[q] = rest_best[at++];
  }
}

}  // namespace nivalto

#endif

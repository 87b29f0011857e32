// Gower similarity of each row of one data set to its closest row of another,
// over numeric columns (scaled by a range) and categorical columns (integer
// codes of their labels).
//
// The distance of two rows is the mean of their column terms over the columns
// usable for the pair (neither value missing): |a - b| / range for a number
// (0 when the range is 0), 0 or 1 for a category. Numeric terms are added
// first, in column order, then categorical ones; the similarity is one minus
// the mean, and a row's result the largest similarity, floored at 0.
#ifndef NIVALTO_GOWER_H
#define NIVALTO_GOWER_H

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "gower_index.h"
#include "gower_scan.h"

namespace nivalto {

// Range of the non-missing values of the n values of x; 0 when fewer than two
// are present, so a missing value (the first one included) never voids a
// column's terms. Infinite values take part as numbers.
inline double column_range(const double* x, Index n) {
  Index first = 0;
  while (first < n && is_missing(x[first])) ++first;
  double min = first < n ? x[first] : 0.0, max = min;
  Index present = first < n ? 1 : 0;
  for (Index i = first + 1; i < n; ++i) {
    const double v = x[i];
    if (is_missing(v)) continue;
    ++present;
    if (min > v) min = v;
    if (v > max) max = v;
  }
  return present < 2 ? 0.0 : max - min;
}

// Codes 0, 1, 2, ... for labels in order of first appearance, compared byte for
// byte. The views must outlive the coder.
class LabelCoder {
 public:
  int code(std::string_view label) {
    const int next = static_cast<int>(code_of_.size());
    return code_of_.emplace(label, next).first->second;
  }

 private:
  std::unordered_map<std::string_view, int> code_of_;
};

// Category codes as doubles with NaN for `missing_code`, so that the search
// tests every column for a missing value the same way.
inline std::vector<double> codes_as_doubles(const std::vector<int>& codes, int missing_code) {
  std::vector<double> out(codes.size());
  for (std::size_t r = 0; r < codes.size(); ++r) {
    out[r] = codes[r] == missing_code ? std::nan("") : static_cast<double>(codes[r]);
  }
  return out;
}

namespace gower {

// The index is built when its cost, about kBuildCost * log2(n1) scan terms
// per data1 term, is at most kBuildShare of the scan, so that data on which
// it does not prune lose little; and on problems too small for that to
// matter (a scan of at most kSmallScan terms), where it costs microseconds.
constexpr Index kIndexMinRows1 = 32;
constexpr Index kIndexMinRows2 = 8;
constexpr double kBuildCost = 5.0;
constexpr double kBuildShare = 0.03;
constexpr double kSmallScan = 1 << 18;
// Queries searched through the index before deciding whether it pays: the
// index is kept when they cost less than this share of a full scan each.
constexpr Index kTrialQueries = 32;
constexpr double kIndexWorkShare = 0.125;

inline bool worth_indexing(Index n1, Index n2, Index n_num, Index n_cat) {
  if (n1 < kIndexMinRows1 || n2 < kIndexMinRows2) return false;
  const double terms = static_cast<double>(n1) * static_cast<double>(n_num + n_cat + 1);
  const double scan = terms * static_cast<double>(n2);
  const double build = kBuildCost * terms * std::log2(static_cast<double>(n1));
  return scan <= kSmallScan || build <= kBuildShare * scan;
}

}  // namespace gower

// out[i] = the best Gower similarity of row i of data2 to the n1 rows of data1,
// floored at 0. columns1 and columns2 hold n_num numeric columns followed by
// n_cat categorical ones (codes as doubles, NaN when missing), of n1 and n2
// values; ranges the n_num ranges. Through an index of data1 when a trial on
// a sample of queries shows that it prunes enough, else by the scan; both give
// the same results.
NIVALTO_INLINE void closest_similarities(const double* const* columns1, Index n1,
                                         const double* const* columns2, Index n2, Index n_num,
                                         Index n_cat, const double* ranges, double* out) {
  std::vector<Index> scanned;
  if (!gower::worth_indexing(n1, n2, n_num, n_cat)) {
    scanned.resize(static_cast<std::size_t>(n2));
    for (Index i = 0; i < n2; ++i) scanned[i] = i;
  } else {
    const gower::RowIndex index(columns1, n1, n_num, n_cat, ranges);
    gower::ClosestRowSearch search(index, ranges);
    // the trial queries, spread over data2, are answered by the index either
    // way; the trial ends as soon as they have cost more than the index may
    const Index trials = std::min(gower::kTrialQueries, n2);
    const double scan_work = static_cast<double>(n1) * static_cast<double>(n_num + n_cat + 1);
    const double allowed = gower::kIndexWorkShare * scan_work * static_cast<double>(trials);
    std::vector<char> done(static_cast<std::size_t>(n2), 0);
    bool indexed = true;
    for (Index t = 0; t < trials && indexed; ++t) {
      const Index i = t * n2 / trials;
      out[i] = search.closest(columns2, i);
      done[i] = 1;
      indexed = static_cast<double>(search.work()) < allowed;
    }
    for (Index i = 0; i < n2; ++i) {
      if (done[i]) continue;
      if (indexed) {
        out[i] = search.closest(columns2, i);
      } else {
        scanned.push_back(i);
      }
    }
  }
  gower::scan_closest_rows(columns1, n1, columns2, n_num, n_cat, ranges, scanned.data(),
                           static_cast<Index>(scanned.size()), out);
}

}  // namespace nivalto

#endif

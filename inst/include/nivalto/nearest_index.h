// Nearest-row search through a kd-tree over the candidate rows.
//
// A query descends to the leaf that holds it and then visits the other cells
// in turn, skipping a cell only when a lower bound on the squared distance to
// every point in it, computed with a margin for rounding, shows that none can
// come below best. Every candidate that is not skipped is summed exactly as
// the scan sums it (nearest_scan.h), so the smallest finite sum found is the
// scan's.
#ifndef NIVALTO_NEAREST_INDEX_H
#define NIVALTO_NEAREST_INDEX_H

#include <algorithm>
#include <limits>
#include <vector>

#include "common.h"
#include "nearest_scan.h"

namespace nivalto {

class NearestIndex {
 public:
  // Indexes the rows of y (ny x p, column-major) listed in `rows`, which must
  // hold finite values only.
  NearestIndex(const double* y, Index ny, Index p, const std::vector<Index>& rows)
      : p_(p), points_(rows.size() * static_cast<std::size_t>(p)),
        offset_(static_cast<std::size_t>(p)) {
    std::vector<Index> order(rows);
    nodes_.reserve(2 * order.size() / kLeafSize + 2);
    build(y, ny, order, 0, Index(order.size()), 0);
    // Points are stored row by row in leaf order, so a leaf is one contiguous run.
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (Index k = 0; k < p; ++k) points_[i * p + k] = y[order[i] + k * ny];
    }
    // Relative and absolute allowance for the rounding of the bounds and the sums
    // (each at most a few units in the last place per column and tree level;
    // underflowing squares lose at most a subnormal each).
    const double ops = double(2 * p + 6 * depth_ + 16);
    margin_ = 1.0 + ops * std::numeric_limits<double>::epsilon();
    slack_ = ops * std::numeric_limits<double>::min();
  }

  // Smallest finite squared distance from the query (p values, all finite) to
  // the indexed rows, or +Inf when there is none.
  double nearest_squared(const double* query) {
    query_ = query;
    best_ = kInfinity;
    skip_above_ = kInfinity;
    std::fill(offset_.begin(), offset_.end(), 0.0);
    visit(0, 0.0);
    return best_;
  }

 private:
  static constexpr Index kLeafSize = 8;
  static constexpr double kLargestSkippable = std::numeric_limits<double>::max() / 16;

  // Points [begin, end) of a leaf, or a split on column dim: the left child holds
  // values up to left_edge in that column, the right child values from right_edge.
  struct Node {
    Index begin, end;
    Index left, right;  // -1 for a leaf
    Index dim;
    double left_edge, right_edge;
  };

  Index build(const double* y, Index ny, std::vector<Index>& order, Index begin, Index end,
              Index depth) {
    const Index id = Index(nodes_.size());
    nodes_.push_back(Node{begin, end, -1, -1, 0, 0.0, 0.0});
    depth_ = std::max(depth_, depth);
    if (end - begin <= kLeafSize) return id;
    // Split the widest column at its median; identical points stay in one leaf.
    Index dim = 0;
    double widest = 0.0;
    for (Index k = 0; k < p_; ++k) {
      const double* column = y + k * ny;
      double low = column[order[begin]], high = low;
      for (Index i = begin + 1; i < end; ++i) {
        low = std::min(low, column[order[i]]);
        high = std::max(high, column[order[i]]);
      }
      if (high - low > widest) {
        widest = high - low;
        dim = k;
      }
    }
    if (!(widest > 0.0)) return id;
    const double* column = y + dim * ny;
    const auto by_value = [column](Index a, Index b) { return column[a] < column[b]; };
    const Index middle = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                     by_value);
    double left_edge = column[order[begin]];
    for (Index i = begin + 1; i < middle; ++i) left_edge = std::max(left_edge, column[order[i]]);
    const double right_edge = column[order[middle]];
    const Index left = build(y, ny, order, begin, middle, depth + 1);
    const Index right = build(y, ny, order, middle, end, depth + 1);
    nodes_[id].left = left;
    nodes_[id].right = right;
    nodes_[id].dim = dim;
    nodes_[id].left_edge = left_edge;
    nodes_[id].right_edge = right_edge;
    return id;
  }

  void record(double sum) {
    if (!(sum < best_)) return;
    best_ = sum;
    // Beyond this the bound's own rounding is no longer covered; search on.
    skip_above_ = best_ <= kLargestSkippable ? best_ * margin_ + slack_ : kInfinity;
  }

  // bound: lower bound on the squared distance from the query to the node's cell,
  // whose per-column gaps are in offset_.
  void visit(Index id, double bound) {
    const Node& node = nodes_[id];
    if (node.left < 0) {
      for (Index i = node.begin; i < node.end; ++i) {
        record(squared_sum_below(query_, 1, points_.data() + i * p_, 1, p_, best_));
      }
      return;
    }
    const double value = query_[node.dim];
    const double to_left = value - node.left_edge, to_right = node.right_edge - value;
    const bool left_first = to_left < to_right;
    const double gap = std::max(0.0, left_first ? to_right : to_left);
    visit(left_first ? node.left : node.right, bound);
    double& offset = offset_[node.dim];
    const double old = offset;
    if (gap <= old) {
      if (!(bound > skip_above_)) visit(left_first ? node.right : node.left, bound);
      return;
    }
    const double far_bound = bound - old * old + gap * gap;
    if (far_bound > skip_above_) return;
    offset = gap;
    visit(left_first ? node.right : node.left, far_bound);
    offset = old;
  }

  const Index p_;
  std::vector<double> points_;
  std::vector<Node> nodes_;
  Index depth_ = 0;
  double margin_ = 1.0, slack_ = 0.0;
  // State of the current query.
  std::vector<double> offset_;
  const double* query_ = nullptr;
  double best_ = kInfinity, skip_above_ = kInfinity;
};

namespace nearest_index {

// Shapes that take the index. In more columns a kd-tree over uniform data visits
// most cells, and the scan is faster (measured with 20000 rows on each side).
constexpr Index kMaxColumns = 8;
constexpr Index kMinCandidates = 256;
constexpr Index kMinQueries = 16;

// The index pays for its construction when there are enough queries and
// candidates, and prunes well only in few dimensions.
inline bool pays_off(Index n_queries, Index ny, Index p) {
  return p <= kMaxColumns && ny >= kMinCandidates && n_queries >= kMinQueries;
}

}  // namespace nearest_index

}  // namespace nivalto

#endif

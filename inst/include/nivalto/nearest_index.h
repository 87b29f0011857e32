// Nearest-row search through a kd-tree over the candidate rows.
//
// A query descends to the leaf that holds it and then visits the other cells
// in turn, skipping a cell only when a lower bound on the squared distance to
// every point in it, computed with a margin for rounding, shows that none can
// come below best. Every candidate that is not skipped is summed exactly as
// the scan sums it (nearest_scan.h): (q - b) * (q - b) added over the columns
// in ascending order, so the smallest finite sum found is the scan's.
#ifndef NIVALTO_NEAREST_INDEX_H
#define NIVALTO_NEAREST_INDEX_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common.h"

namespace nivalto {

class NearestIndex {
 public:
  // Indexes the rows of y (ny x p, column-major) listed in `rows`, which must
  // hold finite values only. A cell whose rows are all identical keeps one of
  // them (they have the same sum against any query), so many copies of a row
  // cost no more than one.
  NearestIndex(const double* y, Index ny, Index p, const std::vector<Index>& rows)
      : p_(p), offset_(static_cast<std::size_t>(p)) {
    std::vector<Index> order(rows);
    if (order.empty()) return;
    nodes_.reserve(2 * order.size() / kLeafSize + 2);
    std::vector<double> low(static_cast<std::size_t>(p)), high(low);
    build(y, ny, order, 0, Index(order.size()), 0, low, high);
    lay_out_points(y, ny, order);
    // At most two pending entries per level of the path from the root.
    stack_.resize(static_cast<std::size_t>(2 * depth_ + 2));
    // A cell is skipped only when its computed bound exceeds best * margin_ +
    // slack_. Why that is safe: a computed gap is within one rounding of the true
    // distance from the query to the cell's edge, and each level adds at most
    // five more roundings to the bound (gap, two squares, a subtraction and an
    // addition), each relative to a value no larger than the final bound, since
    // bounds only grow down the tree; so the true lower bound on the squared
    // distance is at least the computed one times 1 - 6 depth eps. A candidate's
    // computed sum is at least its exact sum times 1 - 2p eps, less at most one
    // subnormal per column for squares that underflow. The margin covers both
    // products with room to spare and the slack the underflow. Skipping stops
    // once best passes max / 16 (record), so best * margin_ never overflows.
    const double ops = double(2 * p + 6 * depth_ + 16);
    margin_ = 1.0 + ops * std::numeric_limits<double>::epsilon();
    slack_ = ops * std::numeric_limits<double>::min();
  }

  // Smallest squared distance below `best` from the query (p values, all
  // finite) to the indexed rows, or `best` when there is none.
  NIVALTO_INLINE double nearest_squared(const double* query, double best = kInfinity) {
    if (nodes_.empty()) return best;
    query_ = query;
    best_ = kInfinity;
    skip_above_ = kInfinity;
    record(best);
    search();
    return best_;
  }

  // The leaf that a query descends to first: queries searched in leaf order
  // meet the same cells one after the other, while they are in cache.
  // Needs a point in the index.
  Index home_leaf(const double* query) const {
    Index id = 0;
    while (nodes_[id].dim >= 0) id = near_child(id, query[nodes_[id].dim]);
    return id;
  }
  bool empty() const { return nodes_.empty(); }
  Index node_count() const { return Index(nodes_.size()); }

  // Work of the searches so far, in candidate columns summed (four candidates
  // are summed at a time) plus cells entered.
  double work() const { return double(columns_summed_) + kCellCost * double(cells_entered_); }

 private:
  // Points per leaf; summed four at a time, a column at a time.
  static constexpr Index kLeafSize = 16;
  // Cells entered cost about as much as this many candidate columns.
  static constexpr double kCellCost = 8.0;
  // A midpoint split gives way to a median split when it leaves fewer than
  // 1/kMinShare of the points on one side, and from depth kMaxMidpointDepth
  // on; median splits halve, so the depth stays below kMaxMidpointDepth + 32.
  static constexpr Index kMinShare = 1024;
  static constexpr Index kMaxMidpointDepth = 96;
  static constexpr Index kColumnsPerCheck = 8;
  static constexpr double kLargestSkippable = std::numeric_limits<double>::max() / 16;

  // An inner node splits on column `dim`: its left child (the next node) holds
  // values up to left_edge in that column, its right child values from
  // right_edge. A leaf (dim < 0) holds `count` points from position `link` of
  // the point store, column by column, each column padded to whole lane groups.
  struct Node {
    double left_edge, right_edge;
    Index link;  // right child, or first point of a leaf
    std::int32_t dim;
    std::int32_t count;
  };

  // A far child still to be searched (node >= 0), or an offset to put back.
  struct Pending {
    Index node;
    Index dim;
    double bound;
    double gap;
  };

  static NIVALTO_INLINE Index padded(Index count) {
    return (count + kLaneCount - 1) / kLaneCount * kLaneCount;
  }

  Index near_child(Index id, double value) const {
    const Node& node = nodes_[id];
    return value - node.left_edge < node.right_edge - value ? id + 1 : node.link;
  }

  // Builds the subtree over order[begin, end) and returns its node. low and high
  // are scratch for the per-column extent.
  Index build(const double* y, Index ny, std::vector<Index>& order, Index begin, Index end,
              Index depth, std::vector<double>& low, std::vector<double>& high) {
    const Index id = Index(nodes_.size());
    nodes_.push_back(Node{0.0, 0.0, begin, -1, std::int32_t(end - begin)});
    depth_ = std::max(depth_, depth);
    Index dim = -1;
    double widest = 0.0;
    for (Index k = 0; k < p_; ++k) {
      const double* column = y + k * ny;
      double lo = column[order[begin]], hi = lo;
      for (Index i = begin + 1; i < end; ++i) {
        lo = std::min(lo, column[order[i]]);
        hi = std::max(hi, column[order[i]]);
      }
      low[k] = lo;
      high[k] = hi;
      if (dim < 0 || hi - lo > widest) {
        widest = hi - lo;
        dim = k;
      }
    }
    // All points identical: one of them stands for all.
    if (!(widest > 0.0)) {
      nodes_[id].count = 1;
      return id;
    }
    if (end - begin <= kLeafSize) return id;
    const double* column = y + dim * ny;
    // Midpoint of the widest extent, which carves empty space off skewed columns.
    const double split = low[dim] / 2 + high[dim] / 2;
    Index middle = Index(std::partition(order.begin() + begin, order.begin() + end,
                                        [column, split](Index r) { return column[r] < split; }) -
                         order.begin());
    const Index least = (end - begin) / kMinShare + 1;
    if (middle - begin < least || end - middle < least || depth >= kMaxMidpointDepth) {
      middle = begin + (end - begin) / 2;
      std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                       [column](Index a, Index b) { return column[a] < column[b]; });
    }
    double left_edge = column[order[begin]];
    for (Index i = begin + 1; i < middle; ++i) left_edge = std::max(left_edge, column[order[i]]);
    double right_edge = column[order[middle]];
    for (Index i = middle + 1; i < end; ++i) right_edge = std::min(right_edge, column[order[i]]);
    build(y, ny, order, begin, middle, depth + 1, low, high);
    const Index right = build(y, ny, order, middle, end, depth + 1, low, high);
    nodes_[id] = Node{left_edge, right_edge, right, std::int32_t(dim), 0};
    return id;
  }

  // Copies each leaf's points, in tree order, into a column-major run padded
  // to whole lane groups with copies of its last point (which change no sum).
  void lay_out_points(const double* y, Index ny, const std::vector<Index>& order) {
    Index size = 0;
    for (const Node& node : nodes_) {
      if (node.dim < 0) size += padded(node.count) * p_;
    }
    points_.assign(static_cast<std::size_t>(size), 0.0);
    Index at = 0;
    for (Node& node : nodes_) {
      if (node.dim >= 0) continue;
      const Index first = node.link, count = node.count, stride = padded(count);
      for (Index k = 0; k < p_; ++k) {
        for (Index i = 0; i < stride; ++i) {
          points_[at + k * stride + i] = y[order[first + std::min(i, count - 1)] + k * ny];
        }
      }
      node.link = at;
      at += stride * p_;
    }
  }

  NIVALTO_INLINE void record(double sum) {
    if (!(sum < best_)) return;
    best_ = sum;
    // Beyond this the bound's own rounding is no longer covered; search on.
    skip_above_ = best_ <= kLargestSkippable ? best_ * margin_ + slack_ : kInfinity;
  }

  // Sums the leaf's points four at a time; a group whose partial sums have all
  // reached best can lower nothing (partial sums never decrease) and is left.
  NIVALTO_INLINE void scan_leaf(const Node& node) {
    const Index stride = padded(node.count);
    const double* points = points_.data() + node.link;
    for (Index group = 0; group < stride; group += kLaneCount) {
      Lanes sum = {0.0, 0.0, 0.0, 0.0};
      Index k = 0;
      while (k < p_) {
        const Index stop = std::min(p_, k + kColumnsPerCheck);
        for (; k < stop; ++k) {
          Lanes b;
          load_lanes(b, points + k * stride + group);
          const Lanes d = query_[k] - b;
          sum += d * d;
        }
        if (k < p_) {
          Lanes bound;
          broadcast(bound, best_);
          const LaneMask reached = sum >= bound;
          if ((reached[0] & reached[1] & reached[2] & reached[3]) != 0) break;
        }
      }
      columns_summed_ += k;
      // Partial sums of a group left early are not below best: no change.
      record(std::min(std::min(sum[0], sum[1]), std::min(sum[2], sum[3])));
    }
  }

  // Depth-first search from the root, nearer child first. A pending far child
  // carries the lower bound on its cell, which is tested against best only
  // when it is reached, and the gap that its column's offset takes while it is
  // searched; a restore entry below it puts the offset back afterwards.
  // (Iterative, so that the whole search is inlined into its caller.)
  NIVALTO_INLINE void search() {
    Index top = 0;
    Index id = 0;
    double bound = 0.0;
    for (;;) {
      ++cells_entered_;
      while (nodes_[id].dim >= 0) {
        const Node& node = nodes_[id];
        const double value = query_[node.dim];
        const double to_left = value - node.left_edge, to_right = node.right_edge - value;
        const bool left_first = to_left < to_right;
        const double gap = std::max(0.0, left_first ? to_right : to_left);
        const double old = offset_[node.dim];
        const Index far = left_first ? node.link : id + 1;
        if (gap <= old) {
          stack_[top++] = Pending{far, node.dim, bound, old};
        } else {
          stack_[top++] = Pending{-1, node.dim, 0.0, old};
          stack_[top++] = Pending{far, node.dim, bound - old * old + gap * gap, gap};
        }
        id = left_first ? id + 1 : node.link;
        ++cells_entered_;
      }
      scan_leaf(nodes_[id]);
      // The next pending cell that may still hold a point below best.
      for (;;) {
        if (top == 0) return;
        const Pending& entry = stack_[--top];
        if (entry.node < 0) {
          offset_[entry.dim] = entry.gap;
          continue;
        }
        if (entry.bound > skip_above_) continue;
        offset_[entry.dim] = entry.gap;
        id = entry.node;
        bound = entry.bound;
        break;
      }
    }
  }

  const Index p_;
  std::vector<double> points_;
  std::vector<Node> nodes_;
  Index depth_ = 0;
  double margin_ = 1.0, slack_ = 0.0;
  // State of the current query, and the work counters.
  std::vector<double> offset_;
  std::vector<Pending> stack_;
  const double* query_ = nullptr;
  double best_ = kInfinity, skip_above_ = kInfinity;
  std::int64_t columns_summed_ = 0, cells_entered_ = 0;
};

}  // namespace nivalto

#endif

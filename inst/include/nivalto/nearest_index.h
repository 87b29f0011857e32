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
    if (rows.empty()) return;
    // The tree is built over a row-major copy, whose rows are moved as the
    // cells are split: the build reads memory in order, and the copy becomes
    // the point store (each leaf turned column by column in place), so no
    // permutation of row numbers is kept beside it. The last lane group of a
    // leaf may read past the store's end: kLaneCount values of room.
    const Index n = Index(rows.size());
    points_.assign(static_cast<std::size_t>(n * p + kLaneCount), 0.0);
    for (Index i = 0; i < n; ++i) {
      for (Index k = 0; k < p; ++k) points_[i * p + k] = y[rows[i] + k * ny];
    }
    nodes_.reserve(2 * rows.size() / kLeafSize + 2);
    std::vector<double> low(static_cast<std::size_t>(p)), high(low);
    build(0, n, 0, low, high);
    lay_out_points();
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
  // Up to this many columns, the build's partition swaps without branching.
  static constexpr Index kFewColumns = 8;
  static constexpr double kLargestSkippable = std::numeric_limits<double>::max() / 16;

  // An inner node splits on column `dim`: its left child (the next node) holds
  // values up to left_edge in that column, its right child values from
  // right_edge. A leaf (dim < 0) holds `count` points from position `link` of
  // the point store, column by column.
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

  Index near_child(Index id, double value) const {
    const Node& node = nodes_[id];
    return value - node.left_edge < node.right_edge - value ? id + 1 : node.link;
  }

  double* point(Index i) { return points_.data() + i * p_; }
  void swap_points(Index a, Index b) { std::swap_ranges(point(a), point(a) + p_, point(b)); }

  // Moves the points of [begin, end) whose value in column `dim` is below
  // `split` before the others; returns where the others start. In few columns
  // every point is swapped with the first of those not below (itself, or one
  // that stays on the same side), which takes no branch on the data; in many,
  // swapping only the misplaced points costs less than the branches.
  Index partition(Index begin, Index end, Index dim, double split) {
    if (p_ <= kFewColumns) {
      Index next = begin;
      for (Index i = begin; i < end; ++i) {
        const bool below = point(i)[dim] < split;
        double *a = point(i), *b = point(next);
        for (Index k = 0; k < p_; ++k) {
          const double value = a[k];
          a[k] = b[k];
          b[k] = value;
        }
        next += below;
      }
      return next;
    }
    Index i = begin, j = end;
    for (;;) {
      while (i < j && point(i)[dim] < split) ++i;
      while (i < j && !(point(j - 1)[dim] < split)) --j;
      if (j - i < 2) return i;
      swap_points(i++, --j);
    }
  }

  // Moves the points of [begin, end) so that none before `kth` has a larger
  // value in column `dim` than the point at kth, and none after a smaller one.
  void select(Index begin, Index end, Index kth, Index dim) {
    while (end - begin > 2) {
      // Median of three as the pivot, moved to the front: a Hoare partition
      // around the first value leaves both sides non-empty.
      const Index mid = begin + (end - begin) / 2;
      const double a = point(begin)[dim], b = point(mid)[dim], c = point(end - 1)[dim];
      const Index pick = (a < b) == (b < c) ? mid : ((b < a) == (a < c) ? begin : end - 1);
      swap_points(begin, pick);
      const double pivot = point(begin)[dim];
      Index i = begin - 1, j = end;
      for (;;) {
        for (++i; point(i)[dim] < pivot;) ++i;
        for (--j; point(j)[dim] > pivot;) --j;
        if (i >= j) break;
        swap_points(i, j);
      }
      // [begin, j] holds values up to pivot, (j, end) values from pivot.
      if (kth <= j) {
        end = j + 1;
      } else {
        begin = j + 1;
      }
    }
    if (end - begin == 2 && point(begin + 1)[dim] < point(begin)[dim])
      swap_points(begin, begin + 1);
  }

  // Builds the subtree over the points [begin, end) and returns its node. low
  // and high are scratch for the per-column extent; *edge (unless null) gets
  // the cell's largest (edge_is_high) or smallest value in column edge_dim.
  Index build(Index begin, Index end, Index depth, std::vector<double>& low,
              std::vector<double>& high, double* edge = nullptr, Index edge_dim = 0,
              bool edge_is_high = false) {
    const Index id = Index(nodes_.size());
    nodes_.push_back(Node{0.0, 0.0, begin, -1, std::int32_t(end - begin)});
    depth_ = std::max(depth_, depth);
    // A column at a time, in locals (low and high could alias the store, and
    // updating them in memory would chain every step on a store), over four
    // chains that do not wait on each other.
    for (Index k = 0; k < p_; ++k) {
      const double* values = points_.data() + k;
      double lo[4], hi[4];
      for (int c = 0; c < 4; ++c) lo[c] = hi[c] = values[begin * p_];
      Index i = begin + 1;
      for (; i + 4 <= end; i += 4) {
        for (int c = 0; c < 4; ++c) {
          lo[c] = std::min(lo[c], values[(i + c) * p_]);
          hi[c] = std::max(hi[c], values[(i + c) * p_]);
        }
      }
      for (; i < end; ++i) {
        lo[0] = std::min(lo[0], values[i * p_]);
        hi[0] = std::max(hi[0], values[i * p_]);
      }
      low[k] = std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3]));
      high[k] = std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]));
    }
    // The parent's edge on this side is this cell's extent in its column.
    if (edge != nullptr) *edge = edge_is_high ? high[edge_dim] : low[edge_dim];
    Index dim = -1;
    double widest = 0.0;
    for (Index k = 0; k < p_; ++k) {
      if (dim < 0 || high[k] - low[k] > widest) {
        widest = high[k] - low[k];
        dim = k;
      }
    }
    // All points identical: one of them stands for all.
    if (!(widest > 0.0)) {
      nodes_[id].count = 1;
      return id;
    }
    if (end - begin <= kLeafSize) return id;
    // Midpoint of the widest extent, which carves empty space off skewed columns.
    const double split = low[dim] / 2 + high[dim] / 2;
    Index middle = partition(begin, end, dim, split);
    const Index least = (end - begin) / kMinShare + 1;
    if (middle - begin < least || end - middle < least || depth >= kMaxMidpointDepth) {
      middle = begin + (end - begin) / 2;
      select(begin, end, middle, dim);
    }
    double left_edge = 0.0, right_edge = 0.0;
    build(begin, middle, depth + 1, low, high, &left_edge, dim, true);
    const Index right = build(middle, end, depth + 1, low, high, &right_edge, dim, false);
    nodes_[id] = Node{left_edge, right_edge, right, std::int32_t(dim), 0};
    return id;
  }

  // Turns each leaf's points from row by row to column by column, in place.
  // A leaf keeps its place in the store; one whose points are all identical
  // keeps the first.
  void lay_out_points() {
    std::vector<double> leaf(static_cast<std::size_t>(kLeafSize * p_));
    for (Node& node : nodes_) {
      if (node.dim >= 0) continue;
      const Index count = node.count;
      double* first = point(node.link);
      for (Index i = 0; i < count; ++i) {
        for (Index k = 0; k < p_; ++k) leaf[k * count + i] = first[i * p_ + k];
      }
      std::copy(leaf.begin(), leaf.begin() + count * p_, first);
      node.link *= p_;
    }
  }

  NIVALTO_INLINE void record(double sum) {
    if (!(sum < best_)) return;
    best_ = sum;
    // Beyond this the bound's own rounding is no longer covered; search on.
    skip_above_ = best_ <= kLargestSkippable ? best_ * margin_ + slack_ : kInfinity;
  }

  // Sums the leaf's points four at a time; a group whose partial sums have all
  // reached best can lower nothing (partial sums never decrease) and is left,
  // and once best is 0 the rest of the leaf can lower nothing either.
  // The lanes of a short last group past the leaf's points hold other
  // values: their sums start at +Inf, so they stay out of both tests.
  NIVALTO_INLINE void scan_leaf(const Node& node) {
    const Index count = node.count;
    const double* points = points_.data() + node.link;
    for (Index group = 0; group < count && best_ > 0.0; group += kLaneCount) {
      Lanes sum = {0.0, 0.0, 0.0, 0.0};
      for (Index l = count - group; l < kLaneCount; ++l) sum[l] = kInfinity;
      Index k = 0;
      while (k < p_) {
        const Index stop = std::min(p_, k + kColumnsPerCheck);
        for (; k < stop; ++k) {
          Lanes b;
          load_lanes(b, points + k * count + group);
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
      // No sum is below +0 (every term is a square, and sums start at +0), so
      // an exact match ends the search: common in count data, where most
      // rows have a twin. The offsets still pending are put back at once.
      if (best_ == 0.0) {
        std::fill(offset_.begin(), offset_.end(), 0.0);
        return;
      }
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

// Mahalanobis nearest rows through a kd-tree over whitened candidates: the
// tree and a cheap whitened distance rule out candidates that provably cannot
// win (whitening.h states the bound), and every candidate left is compared by
// its exact quadratic form, summed exactly as the plain scan sums it.
#ifndef NIVALTO_MAHALANOBIS_PRUNED_H
#define NIVALTO_MAHALANOBIS_PRUNED_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "common.h"
#include "rows.h"
#include "whitening.h"

namespace nivalto {
namespace pruned {

// Candidates per leaf, at most: more at few columns, where descending to a
// leaf costs more than scanning its rows (measured on flights data, p = 2 to
// 40; 16 rows a leaf made p = 30-40 slower).
constexpr Index kLeafSize = 16;
constexpr Index kWideLeafSize = 8;
constexpr Index kMaxNarrowColumns = 12;
inline Index leaf_size(Index p) { return p <= kMaxNarrowColumns ? kLeafSize : kWideLeafSize; }

// d' inverse d for d = query - candidate (both rows of p contiguous values), as
// sum_k d_k (sum_l d_l inverse[l, k]), both sums from 0 in ascending order:
// the same operations in the same order as the blocked scan, so the same bits.
// `by_row` is the inverse by rows, each padded with zeros to whole lane groups
// (by_row[l * width + k] = inverse[l, k]), so that the inner sums of four
// columns k run side by side in one vector, each seeing its terms in order.
NIVALTO_INLINE double exact_form(const double* query, const double* candidate, Index p,
                                 const double* by_row, Index width, double* d) {
  for (Index k = 0; k < p; ++k) d[k] = query[k] - candidate[k];
  double total = 0;
  for (Index k = 0; k < p; k += kLaneCount) {
    Lanes s = {0.0, 0.0, 0.0, 0.0};
    for (Index l = 0; l < p; ++l) {
      Lanes weight;
      load_lanes(weight, by_row + l * width + k);
      s += d[l] * weight;
    }
    const Index stop = std::min(p - k, Index{kLaneCount});
    for (Index c = 0; c < stop; ++c) total += d[k + c] * s[c];
  }
  return total;
}

// True when rows a and b of p values hold the same bits: their forms against
// any query are then the same, so one of them is enough.
// Compared value by value, since rows of a leaf mostly differ in their first
// value already: a call to memcmp per pair cost more than the comparisons.
inline bool same_bits(const double* a, const double* b, Index p) {
  for (Index k = 0; k < p; ++k) {
    std::uint64_t u, v;
    std::memcpy(&u, a + k, sizeof u);
    std::memcpy(&v, b + k, sizeof v);
    if (u != v) return false;
  }
  return true;
}

// distinct_rows's loop over the open-addressing table `slot` (2^bits slots,
// each -1 or a position in `raw`).
template <typename Slot>
inline Index keep_distinct(const double* m, Index nm, const std::vector<Index>& rows, Index p,
                           Index stride, std::vector<double>& raw, Index* kept_as, int bits,
                           std::vector<Slot>& slot) {
  const Index n = static_cast<Index>(rows.size());
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  Index kept = 0;
  for (Index t = 0; t < n; ++t) {
    double* row = &raw[kept * stride];
    std::uint64_t hash = 0;
    for (Index k = 0; k < p; ++k) {
      row[k] = m[rows[t] + k * nm];
      std::uint64_t word;
      std::memcpy(&word, row + k, sizeof word);
      hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    }
    std::uint64_t at = (hash >> (64 - bits)) & mask;
    Index found = -1;
    while (slot[at] >= 0) {
      if (same_bits(row, &raw[slot[at] * stride], p)) {
        found = slot[at];
        break;
      }
      at = (at + 1) & mask;
    }
    if (found < 0) {
      found = kept++;
      slot[at] = static_cast<Slot>(found);
    }
    if (kept_as != nullptr) kept_as[t] = found;
  }
  return kept;
}

// Copies the rows of m (nm x p, column-major) listed in `rows` to `raw`, p
// contiguous values each at every `stride` values, once per set of identical
// bits, in order of first appearance; returns how many. Identical rows have
// the same form against every other row, so one of them is enough, and real
// data repeat rows often (at two columns of flights, more than half of them).
// An open-addressing table at most half full finds the repeats. With
// `kept_as`, kept_as[t] becomes the position in `raw` of the copy that stands
// for rows[t].
inline Index distinct_rows(const double* m, Index nm, const std::vector<Index>& rows, Index p,
                           Index stride, std::vector<double>& raw, Index* kept_as = nullptr) {
  const Index n = static_cast<Index>(rows.size());
  int bits = 1;
  while ((Index{1} << bits) < 2 * n) ++bits;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  // Slots of 32 bits when the rows' numbers fit, so that more of the table
  // stays in cache.
  if (n <= INT32_MAX) {
    std::vector<std::int32_t> slot(static_cast<std::size_t>(mask + 1), -1);
    return keep_distinct(m, nm, rows, p, stride, raw, kept_as, bits, slot);
  }
  std::vector<Index> slot(static_cast<std::size_t>(mask + 1), -1);
  return keep_distinct(m, nm, rows, p, stride, raw, kept_as, bits, slot);
}

}  // namespace pruned

// Candidate rows (raw and whitened, p contiguous values each) in kd-tree order.
// A node splits its rows at the middle of the range of the whitened column of
// widest spread; left_max and right_min bound its children in that column.
class WhitenedTree {
 public:
  // 32 bytes, so that a descent touches half the cache lines it would with
  // every field spelled out. An inner node's left child is the next node
  // (nodes are numbered depth first) and its right child is `link`; a leaf
  // (column < 0) holds `count` distinct candidates whose block starts at
  // `link` (during the build: at row `link` of the whitened rows being split).
  struct Node {
    double left_max, right_min;
    Index link;
    std::int32_t column;
    std::int32_t count;
  };
  static NIVALTO_INLINE bool is_leaf(const Node& node) { return node.column < 0; }
  // Up to this many columns the build's loops over a row are compiled for
  // each p, so that they unroll.
  static constexpr Index kFewColumns = 8;
  // How many rows ahead the layout of the leaves asks for a raw row.
  static constexpr Index kRowsAhead = 8;

  // `rows` lists the candidate rows of y (ny x p, column-major) to index.
  // The build moves the whitened rows themselves (each with its row's
  // position) as cells are split, so that every pass reads memory in order;
  // only the last pass looks up the raw rows.
  WhitenedTree(const double* y, Index ny, const std::vector<Index>& rows,
               const Whitening& whitening)
      : p_(whitening.p) {
    const Index p = p_;
    std::vector<double> raw(static_cast<std::size_t>(static_cast<Index>(rows.size()) * p));
    const Index n = pruned::distinct_rows(y, ny, rows, p, p, raw);
    store_.resize(static_cast<std::size_t>(n * (p + 1)));
    radius_ = 0;
    {
      std::vector<double> shifted(static_cast<std::size_t>(p));
      for (Index t = 0; t < n; ++t) {
        radius_ = std::max(radius_, whitening.whiten(&raw[t * p], shifted.data(), record(t)));
        std::memcpy(record(t) + p, &t, sizeof t);
      }
    }
    nodes_.reserve(static_cast<std::size_t>(4 * n / pruned::leaf_size(p) + 1));
    std::vector<double> low(static_cast<std::size_t>(p)), high(low.size());
    if (n > 0) build(0, n, 0, low, high);
    lay_out_leaves(raw);
    store_ = std::vector<double>();
  }

  Index size() const { return n_; }
  // The largest whitening error radius r over the candidates.
  double radius() const { return radius_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  // A leaf's whitened rows column by column, each column padded to whole lane
  // groups with copies of the leaf's last row: lanes_in(leaf) values a column.
  const double* whitened_block(const Node& leaf) const { return &z_[leaf.link]; }
  // Raw row i of a leaf, p contiguous values.
  const double* raw(const Node& leaf, Index i) const {
    return &z_[leaf.link + (lanes_in(leaf) + i) * p_];
  }
  static NIVALTO_INLINE Index lanes_in(const Node& leaf) {
    return (Index{leaf.count} + kLaneCount - 1) / kLaneCount * kLaneCount;
  }

  // The leaf that the search for whitened point q visits first.
  Index home_leaf(const double* q) const {
    Index node = 0;
    while (!is_leaf(nodes_[node])) node = near_child(node, q);
    return node;
  }

  // A branch, not a select: queries in leaf order take the same turns one
  // after the other, and a predicted turn lets the next node load early
  // (measured: a select was 5-20% slower at p = 2-8).
  NIVALTO_INLINE Index near_child(Index id, const double* q) const {
    const Node& node = nodes_[id];
    const double value = q[node.column];
    return value - node.left_max <= node.right_min - value ? id + 1 : node.link;
  }

 private:
  // Whitened row t of the build, p values, followed by the bits of its row
  // number in `raw`, so that a swap moves one run of memory.
  double* record(Index t) { return &store_[static_cast<std::size_t>(t * (p_ + 1))]; }
  Index origin(Index t) {
    Index row;
    std::memcpy(&row, record(t) + p_, sizeof row);
    return row;
  }

  // Moves the records of [begin, end) whose whitened value in `column` is
  // below `cut` before the others; returns where the others start. In few
  // columns every record is swapped with the first of those not below
  // (itself, or one that stays on its side), which takes no branch on the
  // data (the side a row falls on is as good as random on real data); in
  // many, swapping only the misplaced records costs less than the branches.
  Index partition(Index begin, Index end, Index column, double cut) {
    using Swap = Index (WhitenedTree::*)(Index, Index, Index, double);
    static constexpr Swap kSwap[] = {
        &WhitenedTree::swap_partition<1>, &WhitenedTree::swap_partition<2>,
        &WhitenedTree::swap_partition<3>, &WhitenedTree::swap_partition<4>,
        &WhitenedTree::swap_partition<5>, &WhitenedTree::swap_partition<6>,
        &WhitenedTree::swap_partition<7>, &WhitenedTree::swap_partition<8>};
    if (p_ <= kFewColumns) return (this->*kSwap[p_ - 1])(begin, end, column, cut);
    Index i = begin, j = end;
    for (;;) {
      while (i < j && record(i)[column] < cut) ++i;
      while (i < j && !(record(j - 1)[column] < cut)) --j;
      if (j - i < 2) return i;
      std::swap_ranges(record(i), record(i) + p_ + 1, record(j - 1));
      ++i;
      --j;
    }
  }

  // partition for p = Columns, known when compiled so that the swap of a
  // record unrolls.
  template <Index Columns>
  Index swap_partition(Index begin, Index end, Index column, double cut) {
    Index next = begin;
    for (Index i = begin; i < end; ++i) {
      double* a = record(i);
      double* b = record(next);
      const bool left = a[column] < cut;
#pragma GCC unroll 9
      for (Index k = 0; k <= Columns; ++k) {
        const double value = a[k];
        a[k] = b[k];
        b[k] = value;
      }
      next += left;
    }
    return next;
  }

  // low and high become the least and largest whitened values of the records
  // [begin, end) in each column.
  void measure(Index begin, Index end, double* low, double* high) {
    using Measure = void (WhitenedTree::*)(Index, Index, double*, double*);
    static constexpr Measure kMeasure[] = {
        &WhitenedTree::measure_rows<1>, &WhitenedTree::measure_rows<2>,
        &WhitenedTree::measure_rows<3>, &WhitenedTree::measure_rows<4>,
        &WhitenedTree::measure_rows<5>, &WhitenedTree::measure_rows<6>,
        &WhitenedTree::measure_rows<7>, &WhitenedTree::measure_rows<8>};
    if (p_ <= kFewColumns) {
      (this->*kMeasure[p_ - 1])(begin, end, low, high);
    } else {
      measure_rows<0>(begin, end, low, high);
    }
  }

  // measure for p = Columns, known when compiled so that the loop over a
  // record unrolls (0: any p).
  template <Index Columns>
  void measure_rows(Index begin, Index end, double* low, double* high) {
    if (Columns == 0) {
      const Index p = p_;
      std::copy_n(record(begin), p, low);
      std::copy_n(record(begin), p, high);
      for (Index i = begin + 1; i < end; ++i) {
        const double* row = record(i);
        for (Index k = 0; k < p; ++k) {
          low[k] = std::min(low[k], row[k]);
          high[k] = std::max(high[k], row[k]);
        }
      }
      return;
    }
    // In locals, which stay in registers: updated through low and high, each
    // step would wait on the store of the one before.
    double lo[Columns > 0 ? Columns : 1], hi[Columns > 0 ? Columns : 1];
#pragma GCC unroll 8
    for (Index k = 0; k < Columns; ++k) lo[k] = hi[k] = record(begin)[k];
    for (Index i = begin + 1; i < end; ++i) {
      const double* row = record(i);
#pragma GCC unroll 8
      for (Index k = 0; k < Columns; ++k) {
        lo[k] = std::min(lo[k], row[k]);
        hi[k] = std::max(hi[k], row[k]);
      }
    }
#pragma GCC unroll 8
    for (Index k = 0; k < Columns; ++k) {
      low[k] = lo[k];
      high[k] = hi[k];
    }
  }

  // Splits the records [begin, end) below a new node and returns its index.
  // Each node measures its rows' extent in every column: a cell cut at the
  // middle of its true range splits where the rows are, and a tighter tree is
  // entered less often by the search. `low` and `high` are scratch.
  Index build(Index begin, Index end, Index depth, std::vector<double>& low,
              std::vector<double>& high) {
    const Index p = p_;
    const Index id = static_cast<Index>(nodes_.size());
    nodes_.push_back(Node{0.0, 0.0, begin, -1, static_cast<std::int32_t>(end - begin)});
    if (end - begin <= pruned::leaf_size(p) || depth + 1 >= whitening::kMaxDepth) return id;
    measure(begin, end, low.data(), high.data());
    const Index column = widest_column(low.data(), high.data());
    if (!(high[column] > low[column])) return id;  // every whitened row the same
    // Sliding midpoint: cut the widest column at the middle of its range, so
    // that discrete and skewed columns split between distinct values. Both
    // sides keep a row: the least value falls left of the cut, the largest
    // right of it.
    double cut = 0.5 * low[column] + 0.5 * high[column];
    if (!(cut > low[column])) cut = high[column];
    const Index middle = partition(begin, end, column, cut);
    double left_max = -kInfinity, right_min = kInfinity;
    for (Index i = begin; i < middle; ++i) left_max = std::max(left_max, record(i)[column]);
    for (Index i = middle; i < end; ++i) right_min = std::min(right_min, record(i)[column]);
    build(begin, middle, depth + 1, low, high);
    const Index right = build(middle, end, depth + 1, low, high);
    Node& node = nodes_[id];
    node.link = right;
    node.column = static_cast<std::int32_t>(column);
    node.left_max = left_max;
    node.right_min = right_min;
    return id;
  }

  Index widest_column(const double* low, const double* high) const {
    Index column = 0;
    for (Index k = 1; k < p_; ++k) {
      if (high[k] - low[k] > high[column] - low[column]) column = k;
    }
    return column;
  }

  // Stores each leaf's rows: its whitened rows column by column, padded to
  // whole lane groups with copies of the last, then its raw rows one after
  // the other, so that a candidate's exact form reads memory next to its
  // whitened distance.
  void lay_out_leaves(const std::vector<double>& raw) {
    const Index p = p_;
    const auto raw_row = [&](Index t) { return &raw[origin(t) * p]; };
    const Index last = static_cast<Index>(store_.size()) / (p + 1) - 1;
    Index size = 0;
    n_ = 0;
    for (const Node& node : nodes_) {
      if (is_leaf(node)) size += (lanes_in(node) + node.count) * p;
    }
    z_.assign(static_cast<std::size_t>(size), 0.0);
    Index at = 0;
    for (Node& node : nodes_) {
      if (!is_leaf(node)) continue;
      const Index begin = node.link, count = node.count, stride = lanes_in(node);
      for (Index i = 0; i < stride; ++i) {
        const double* row = record(begin + std::min(i, count - 1));
        for (Index k = 0; k < p; ++k) z_[at + k * stride + i] = row[k];
      }
      // The raw rows are read in the tree's order, at random in `raw`: each
      // is asked for well before it is copied.
      for (Index i = 0; i < count; ++i) {
        prefetch(raw_row(std::min(begin + i + kRowsAhead, last)));
        const double* row = raw_row(begin + i);
        double* to = &z_[at + stride * p + i * p];
        for (Index k = 0; k < p; ++k) to[k] = row[k];
      }
      node.link = at;
      at += (stride + count) * p;
      n_ += count;
    }
  }

  Index p_, n_ = 0;
  double radius_ = 0;
  std::vector<Node> nodes_;
  std::vector<double> z_;      // the leaves' blocks
  std::vector<double> store_;  // the whitened rows and their origins, during the build
};

// One query's search: the best exact form so far and the threshold theta that
// a whitened distance must exceed for a candidate to be ruled out.
class PrunedSearch {
 public:
  PrunedSearch(const WhitenedTree& tree, const Whitening& whitening, const double* inverse)
      : tree_(tree),
        whitening_(whitening),
        p_(whitening.p),
        width_((p_ + kLaneCount - 1) / kLaneCount * kLaneCount),
        by_row_(static_cast<std::size_t>(p_ * width_), 0.0),
        offset_(static_cast<std::size_t>(p_)),
        difference_(offset_.size()),
        stack_(static_cast<std::size_t>(2 * whitening::kMaxDepth + 2)) {
    for (Index l = 0; l < p_; ++l) {
      for (Index k = 0; k < p_; ++k) by_row_[l * width_ + k] = inverse[l + k * p_];
    }
  }

  // The smallest exact form between `query` (p finite values) and the tree's
  // candidates, +Inf when there are none; `z` is the whitened query and
  // `radius` its error radius r, both from Whitening::whiten.
  NIVALTO_INLINE double nearest_form(const double* query, const double* z, double radius) {
    query_ = query;
    z_ = z;
    radius_ = radius + tree_.radius();
    best_ = kInfinity;
    threshold_ = kInfinity;
    std::fill(offset_.begin(), offset_.end(), 0.0);
    if (tree_.size() > 0) search();
    return best_;
  }

  // Work of the searches so far, in units of one whitened column of a group
  // of candidates (four squares summed), counting a cell entered and an exact
  // form at what they cost in those units.
  double work() const {
    return double(columns_) + kCellCost * double(cells_) +
           kFormCost * double(p_) * double(width_) / kLaneCount * double(forms_);
  }

 private:
  static constexpr Index kColumnsPerCheck = 8;
  static constexpr double kCellCost = 6.0;
  static constexpr double kFormCost = 1.5;

  // A far child still to be searched (node >= 0), or an offset to put back.
  struct Pending {
    Index node;
    Index column;
    double reach;
    double offset;
  };

  // Depth first from the root, nearer child first. `reach` is a computed lower
  // bound on the squared whitened distance to every candidate below a node: a
  // sum of rounded nonnegative increments, one per level, each (new - old)(new
  // + old) for the column's offset growing from old to new, so it telescopes
  // to at most (1 + gamma_m) times the squared distance to the cell. A pending
  // far child is tested against the threshold when it is reached, after its
  // near sibling has lowered it. (Iterative, so that the whole search is
  // inlined into its caller.)
  NIVALTO_INLINE void search() {
    const std::vector<WhitenedTree::Node>& nodes = tree_.nodes();
    Index top = 0, id = 0;
    double reach = 0.0;
    for (;;) {
      ++cells_;
      while (!WhitenedTree::is_leaf(nodes[id])) {
        const WhitenedTree::Node& node = nodes[id];
        const Index near = tree_.near_child(id, z_);
        const Index far = node.link + id + 1 - near;
        // The far side's gap is the larger of the two (near_child picked the
        // smaller), so no branch is needed to pick it.
        const double value = z_[node.column];
        const double gap = std::max(value - node.left_max, node.right_min - value);
        const double old = offset_[node.column];
        const double grown = std::max(gap, old);
        if (grown <= old) {
          stack_[top++] = Pending{far, node.column, reach, old};
        } else {
          stack_[top++] = Pending{-1, node.column, 0.0, old};
          stack_[top++] = Pending{far, node.column, reach + (grown - old) * (grown + old), grown};
        }
        id = near;
        ++cells_;
      }
      scan_leaf(nodes[id]);
      for (;;) {
        if (top == 0) return;
        const Pending& entry = stack_[--top];
        if (entry.node < 0) {
          offset_[entry.column] = entry.offset;
          continue;
        }
        if (entry.reach > threshold_) continue;
        offset_[entry.column] = entry.offset;
        id = entry.node;
        reach = entry.reach;
        break;
      }
    }
  }

  // Whitened distances of the leaf's candidates four at a time, in lanes, each
  // lane summing its squares in ascending column order: any order keeps the
  // bound of whitening.h, since each square meets at most p roundings, fewer
  // than its m. Partial sums never decrease, so a group whose partial sums all
  // exceed the threshold is given up. Every candidate left is compared by its
  // exact form; the threshold only falls while a group is looked at, so a
  // distance tested against it rules out no more than it should.
  NIVALTO_INLINE void scan_leaf(const WhitenedTree::Node& node) {
    const Index count = node.count;
    const Index stride = WhitenedTree::lanes_in(node);
    const double* points = tree_.whitened_block(node);
    for (Index group = 0; group < stride; group += kLaneCount) {
      Lanes sum = {0.0, 0.0, 0.0, 0.0};
      Index k = 0;
      bool given_up = false;
      while (k < p_) {
        const Index stop = std::min(p_, k + kColumnsPerCheck);
        for (; k < stop; ++k) {
          Lanes b;
          load_lanes(b, points + k * stride + group);
          const Lanes d = z_[k] - b;
          sum += d * d;
        }
        if (k < p_) {
          Lanes bound;
          broadcast(bound, threshold_);
          const LaneMask over = sum > bound;
          if ((over[0] & over[1] & over[2] & over[3]) != 0) {
            given_up = true;
            break;
          }
        }
      }
      columns_ += k;
      if (given_up) continue;
      // Mostly no lane is left once a near candidate is known: one test for
      // the group instead of one per lane.
      Lanes bound;
      broadcast(bound, threshold_);
      const LaneMask over = sum > bound;
      if ((over[0] & over[1] & over[2] & over[3]) != 0) continue;
      // The lane of least whitened distance first: its exact form is most
      // likely the least, and the threshold it sets mostly rules the others
      // out. (The order decides nothing: the result is the least form over
      // the candidates not ruled out.) Lanes past the leaf's rows repeat its
      // last row, so the least over all four is a row's.
      const Index stop = std::min(count - group, Index{kLaneCount});
      Index first = 0;
      for (Index c = 1; c < stop; ++c) first = sum[c] < sum[first] ? c : first;
      consider(node, group + first);
      for (Index c = 0; c < stop; ++c) {
        if (c == first || sum[c] > threshold_) continue;
        consider(node, group + c);
      }
    }
  }

  // Compares candidate i of the leaf by its exact form (its whitened distance
  // is within the threshold).
  NIVALTO_INLINE void consider(const WhitenedTree::Node& node, Index i) {
    const double form = pruned::exact_form(query_, tree_.raw(node, i), p_, by_row_.data(), width_,
                                           difference_.data());
    ++forms_;
    // A NaN form never wins, nor does a tie.
    if (form < best_) {
      best_ = form;
      threshold_ = whitening_.threshold(best_, radius_);
    }
  }

  const WhitenedTree& tree_;
  const Whitening& whitening_;
  Index p_, width_;
  std::vector<double> by_row_;  // the inverse by rows, for pruned::exact_form
  std::vector<double> offset_, difference_;
  std::vector<Pending> stack_;
  const double* query_ = nullptr;
  const double* z_ = nullptr;
  double radius_ = 0, best_ = kInfinity, threshold_ = kInfinity;
  std::int64_t columns_ = 0, cells_ = 0, forms_ = 0;
};

namespace pruned {

// Queries searched by the trial, spread over the tree, and the fewest it
// searches before it may stop early.
constexpr Index kTrialQueries = 64;
constexpr Index kMinTrialQueries = 8;
// How many queries ahead the search asks for a query's record, and the
// doubles in a cache line (of 64 bytes; any size works, only as well).
constexpr Index kQueriesAhead = 4;
constexpr Index kLineValues = 8;
// One pair of the blocked scan costs about this many units of the search's
// work per p^2 (quadratic_forms.h sums eight rows against four columns from
// registers). Calibrated from timings of both paths on flights, diamonds and
// normal data, p = 2 to 50.
constexpr double kScanPairCost = 0.12;

// *to becomes the distance from `query` to its nearest candidate, clamped at 0,
// unless there is none at a finite distance. (Not a lambda: a lambda would
// not be inlined into the caller's instruction set.)
NIVALTO_INLINE void answer(PrunedSearch& search, const double* query, const double* z,
                           double radius, double* to) {
  const double best = search.nearest_form(query, z, radius);
  if (best < kInfinity) *to = best > 0 ? std::sqrt(best) : 0.0;
}

}  // namespace pruned

// The pruned nearest-row search behind mahalanobis_nearest: fills out[i] as the
// plain scan would and returns true. Returns false, leaving `answered` empty
// and `out` untouched, when the bounds cannot be proven for this inverse and
// these data; and false when a trial on a sample of the queries shows that
// the scan is cheaper, with answered[i] = 1 for the rows of x whose out[i] is
// already final (the trial's, and those that are not finite).
NIVALTO_INLINE bool mahalanobis_nearest_pruned(const double* x, Index nx, const double* y, Index ny,
                                               Index p, const double* inverse, double missing,
                                               double* out, std::vector<unsigned char>& answered) {
  // Rows with an infinite value never win: with a positive diagonal every form
  // they take part in is +Inf or NaN (prepare_whitening insists on it).
  const std::vector<Index> x_rows = finite_rows(x, nx, p);
  const std::vector<Index> y_rows = finite_rows(y, ny, p);
  // A leaf counts its candidates in 32 bits.
  if (y_rows.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::vector<double> low(static_cast<std::size_t>(p), kInfinity), high(low.size(), -kInfinity);
  const auto widen = [&](const double* m, Index n, const std::vector<Index>& rows) {
    for (Index k = 0; k < p; ++k) {
      for (const Index r : rows) {
        low[k] = std::min(low[k], m[r + k * n]);
        high[k] = std::max(high[k], m[r + k * n]);
      }
    }
  };
  widen(x, nx, x_rows);
  widen(y, ny, y_rows);
  if (x_rows.empty() || y_rows.empty()) {
    // Every form is +Inf or NaN: no row has a nearest row at a finite distance.
    // Still, the bounds must hold for the claim about infinite values.
    std::fill(low.begin(), low.end(), 0.0);
    std::fill(high.begin(), high.end(), 0.0);
  }
  Whitening whitening;
  if (!prepare_whitening(inverse, p, low.data(), high.data(), whitening)) return false;

  const WhitenedTree tree(y, ny, y_rows, whitening);
  PrunedSearch search(tree, whitening, inverse);
  std::fill(out, out + nx, missing);
  if (tree.size() == 0) return true;

  // Repeated rows of x are searched once: identical bits have the same form
  // against every candidate. Each distinct query is one record of its raw
  // values, its whitened values and its error radius, so that a search reads
  // one place; records are searched in order of the leaf they start in, so
  // that queries sharing candidates meet them in cache (nodes are numbered
  // depth first, so neighbouring leaves get neighbouring numbers). The order
  // is a counting sort of record numbers: the records themselves stay where
  // they were written.
  const Index n = static_cast<Index>(x_rows.size());
  const Index stride = 2 * p + 1;
  std::vector<Index> copy_of(static_cast<std::size_t>(n));
  std::vector<double> record(static_cast<std::size_t>(n * stride)),
      shifted(static_cast<std::size_t>(p));
  const Index distinct = pruned::distinct_rows(x, nx, x_rows, p, stride, record, copy_of.data());
  std::vector<Index> order(static_cast<std::size_t>(distinct));
  {
    std::vector<Index> leaf(order.size()), first(tree.nodes().size() + 1, 0);
    for (Index u = 0; u < distinct; ++u) {
      double* at = &record[u * stride];
      at[2 * p] = whitening.whiten(at, shifted.data(), at + p);
      leaf[u] = tree.home_leaf(at + p);
      ++first[leaf[u] + 1];
    }
    std::partial_sum(first.begin(), first.end(), first.begin());
    for (Index u = 0; u < distinct; ++u) order[first[leaf[u]]++] = u;
  }
  // found[u]: the distance for record u, or `missing`.
  std::vector<double> found(order.size(), missing);

  // The trial takes queries evenly spread in leaf order, and stops early once
  // the search has cost twice what the scan would have.
  const Index planned = std::min(distinct, pruned::kTrialQueries);
  const double scan_per_query =
      pruned::kScanPairCost * double(p) * double(p) * double(y_rows.size());
  std::vector<unsigned char> tried_query(order.size(), 0);
  Index tried = 0;
  while (tried < planned) {
    // Slots in a shuffled order (37 does not divide 64), so an early stop has
    // sampled the whole tree.
    const Index slot = planned == pruned::kTrialQueries ? tried * 37 % planned : tried;
    const Index u = order[slot * distinct / planned];
    const double* at = &record[u * stride];
    pruned::answer(search, at, at + p, at[2 * p], &found[u]);
    tried_query[u] = 1;
    ++tried;
    if (tried >= pruned::kMinTrialQueries && search.work() > 2 * scan_per_query * double(tried)) {
      break;
    }
  }
  const double search_cost = search.work() / double(tried) * double(distinct - tried);
  if (search_cost >= scan_per_query * double(distinct - tried)) {
    // Rows that were not searched are the scan's; rows that are not finite
    // keep `missing`, which is also what the scan gives them.
    answered.assign(static_cast<std::size_t>(nx), 1);
    for (Index t = 0; t < n; ++t) {
      const Index u = copy_of[t];
      answered[x_rows[t]] = tried_query[u];
      if (tried_query[u]) out[x_rows[t]] = found[u];
    }
    return false;
  }
  // Records are read in leaf order, at random: the next few are asked for
  // while one is searched.
  for (Index i = 0; i < distinct; ++i) {
    const Index next = order[std::min(i + pruned::kQueriesAhead, distinct - 1)];
    const double* ahead = &record[next * stride];
    for (Index k = 0; k < stride; k += pruned::kLineValues) prefetch(ahead + k);
    prefetch(ahead + stride - 1);
    const Index u = order[i];
    if (tried_query[u]) continue;
    const double* at = &record[u * stride];
    pruned::answer(search, at, at + p, at[2 * p], &found[u]);
  }
  for (Index t = 0; t < n; ++t) out[x_rows[t]] = found[copy_of[t]];
  return true;
}

}  // namespace nivalto

#endif

// Pruned search for the closest row under the Gower similarity: the rows of
// data1 are sorted into groups of equal category codes, descended like a trie,
// and within a group arranged as a k-d tree of boxes over the numeric columns.
// A candidate that provably cannot beat the best similarity found so far is
// skipped; every other one is summed exactly as the plain scan sums it.
//
// Why skipping is exact. A column term is +0, positive, +Inf or NaN: |a - b|
// is at least +0 and a range at least +0, Inf / Inf and a NaN range give NaN,
// and no term is -0, so no sum is -0 either. Rounded addition is monotone, so
// the sum of all of a pair's terms in the routine's order is at least the
// left-to-right sum of any lower bounds of some of them, in the same order (a
// left-out term counts as +0, which leaves a sum unchanged); a NaN term makes
// the pair's sum NaN, and its similarity then never compares greater.
// Division by a positive count and subtraction from 1 are monotone too. So if
// L is such a bound sum and C a count that the pair's count cannot exceed,
// the similarity is at most 1 - L / C rounded the same way, and when that is
// not greater than the best (a NaN bound included) the pair cannot raise the
// best. A pair with no usable column (0 / 0) changes nothing in the scan and
// is never needed here. Mismatching categories add exactly 1 each, after the
// numbers; equal ones add +0. The result is a maximum, so the order of visits
// does not matter. The scan starts at -1 and floors its best at 0; starting at
// +0 and keeping only greater similarities gives the same value, since a
// similarity is never -0 and one of at most 0 is floored away.
#ifndef NIVALTO_GOWER_INDEX_H
#define NIVALTO_GOWER_INDEX_H

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common.h"

namespace nivalto {
namespace gower {

constexpr int kMissingCode = -1;  // sorts before every label's code
// A node of the trie with at most this many rows is scanned row by row.
constexpr Index kFewRows = 16;

// sum + 1 + 1 + ... (m times), one rounded addition at a time, as the routine
// adds m mismatching categories after the numeric terms.
NIVALTO_INLINE double add_mismatches(double sum, Index mismatches) {
  for (Index t = 0; t < mismatches; ++t) sum += 1.0;
  return sum;
}

// 1 - 2^-30, and the most mismatches for which widening by it holds.
constexpr double kShrink = 1.0 - 1.0 / (1 << 30);
constexpr Index kMostBoundedLabels = Index{1} << 20;

// A lower bound of add_mismatches(sum, mismatches) for a sum of at least +0,
// with one addition: each of the routine's additions of 1 rounds to at least
// (x + 1)(1 - u), u = 2^-53, so its result is at least (sum + m)(1 - u)^m,
// and sum + m rounded once and shrunk by kShrink stays below that while
// m < kMostBoundedLabels.
NIVALTO_INLINE double mismatch_bound(double sum, Index mismatches) {
  if (mismatches == 0) return sum;
  if (mismatches >= kMostBoundedLabels) return add_mismatches(sum, mismatches);
  return (sum + static_cast<double>(mismatches)) * kShrink;
}

// Whether a pair whose sum is at least sum_bound and whose count is at most
// count_bound may still beat best (see the header comment).
NIVALTO_INLINE bool can_beat(double sum_bound, double count_bound, double best) {
  return 1.0 - sum_bound / count_bound > best;
}

// A double at most 1 / r as reals: the rounded quotient lies within half a
// step of it, so two steps down are below it, in every binade and among the
// subnormals (Inf steps down to the largest double, 0 stays 0). A product
// d * reciprocal_below(r), rounded, is then at most the rounded d / r, since
// rounding to nearest is monotone: a lower bound of a term that costs a
// multiplication instead of a division.
inline double reciprocal_below(double r) {
  return std::nextafter(std::nextafter(1.0 / r, 0.0), 0.0);
}

// Number of distinct non-missing values among up to `sample` evenly spaced
// values of x.
inline Index distinct_values(const double* x, Index n, Index sample) {
  const Index step = n > sample ? n / sample : 1;
  std::vector<double> values;
  for (Index r = 0; r < n; r += step) {
    if (!is_missing(x[r])) values.push_back(x[r]);
  }
  std::sort(values.begin(), values.end());
  return std::unique(values.begin(), values.end()) - values.begin();
}

// A node of a group's k-d tree. Its box, kept by the index, holds per bounded
// numeric column the smallest and largest value of its rows, or -Inf and +Inf
// when a row misses the column (its term may then drop out, so the box
// promises nothing there).
struct BoxNode {
  Index begin, end;    // rows [begin, end) of the index
  Index lower, upper;  // child nodes, -1 for a leaf
};

// The distinct rows of data1, sorted by their category codes level by level
// (missing first), so that every node of the trie is a run of rows. Within a
// group of equal codes the rows are arranged as a k-d tree over the numeric
// columns whose range is finite and positive. Rows equal in every column
// (missing values alike) give every query the same similarity and are kept
// once.
class RowIndex {
 public:
  RowIndex(const double* const* columns1, Index n1, Index n_num, Index n_cat, const double* ranges)
      : n_num_(n_num), n_cat_(n_cat) {
    choose_levels(columns1, n1);
    for (Index c = 0; c < n_num; ++c) {
      const bool bounded = ranges[c] > 0 && std::isfinite(ranges[c]);
      if (bounded) bounded_.push_back(c);
      in_bounds_.push_back(bounded ? 1 : 0);
      scale_.push_back(ranges[c]);
    }
    std::vector<Index> order(static_cast<std::size_t>(n1));
    std::iota(order.begin(), order.end(), Index{0});
    // the code of level c, that is of category column level_column_[c]
    const auto code = [&](Index c, Index row) {
      const double v = columns1[n_num + level_column_[c]][row];
      return is_missing(v) ? kMissingCode : static_cast<int>(v);
    };
    // missing numbers after all others; -0 and +0 compare equal, and give equal terms
    const auto number_less = [](double a, double b) {
      return is_missing(a) ? false : (is_missing(b) || a < b);
    };
    const auto number_same = [](double a, double b) {
      return is_missing(a) ? is_missing(b) : a == b;
    };
    const auto less = [&](Index x, Index y) {
      for (Index c = 0; c < n_cat_; ++c) {
        const int u = code(c, x), v = code(c, y);
        if (u != v) return u < v;
      }
      for (Index c = 0; c < n_num_; ++c) {
        const double a = columns1[c][x], b = columns1[c][y];
        if (!number_same(a, b)) return number_less(a, b);
      }
      return false;
    };
    std::sort(order.begin(), order.end(), less);
    // sorted rows equal in every column are neighbours, and neither is less
    const auto distinct_end = std::unique(
        order.begin(), order.end(), [&](Index x, Index y) { return !less(x, y) && !less(y, x); });
    order.erase(distinct_end, order.end());
    rows_ = static_cast<Index>(order.size());

    // each group of equal codes becomes a tree; its rows are reordered
    group_root_.assign(static_cast<std::size_t>(rows_), -1);
    for (Index begin = 0; begin < rows_;) {
      Index end = begin + 1;
      while (end < rows_ && same_codes(code, order[begin], order[end])) ++end;
      if (end - begin > kFewRows) group_root_[begin] = build(columns1, order, begin, end, 0);
      begin = end;
    }
    // A level holds at most its labels and a missing run: a search keeps at
    // most that many entries per level, two per level of a tree, and its start.
    most_pending_ = 1 + 2 * (tree_depth_ + 2);
    for (const Index labels : labels_) most_pending_ += labels + 3;

    numbers_.resize(static_cast<std::size_t>(rows_ * n_num_));
    codes_.resize(static_cast<std::size_t>(rows_ * n_cat_));
    for (Index r = 0; r < rows_; ++r) {
      const Index row = order[r];
      for (Index c = 0; c < n_num_; ++c) numbers_[r * n_num_ + c] = columns1[c][row];
      for (Index c = 0; c < n_cat_; ++c) codes_[c * rows_ + r] = code(c, row);
    }
  }

  Index rows() const { return rows_; }
  // The most entries a search's stack can hold at once.
  Index most_pending() const { return most_pending_; }
  Index numeric_columns() const { return n_num_; }
  Index category_columns() const { return n_cat_; }
  // The numeric values of a row, in column order.
  const double* numbers(Index row) const { return numbers_.data() + row * n_num_; }
  // The category columns in the order of the trie's levels.
  Index level_column(Index level) const { return level_column_[level]; }
  // The codes of every row at a level.
  const int* codes(Index level) const { return codes_.data() + level * rows_; }
  // The root of the tree of the group starting at row begin, or -1 for none.
  Index group_root(Index begin) const { return group_root_[begin]; }
  const BoxNode& node(Index id) const { return nodes_[id]; }
  // The node's smallest and largest values of numeric column c.
  double box_low(Index id, Index c) const { return box_low_[id * n_num_ + c]; }
  double box_high(Index id, Index c) const { return box_high_[id * n_num_ + c]; }
  // Whether numeric column c takes part in the boxes' bounds.
  bool bounded(Index c) const { return in_bounds_[c] != 0; }

 private:
  // Category columns by the number of labels they hold, fewest first: the
  // levels near the root branch little, and the wide ones come where few rows
  // are left. The mismatch counts are integers, so the order is free.
  void choose_levels(const double* const* columns1, Index n1) {
    labels_.resize(static_cast<std::size_t>(n_cat_));
    for (Index c = 0; c < n_cat_; ++c) labels_[c] = distinct_values(columns1[n_num_ + c], n1, n1);
    level_column_.resize(static_cast<std::size_t>(n_cat_));
    std::iota(level_column_.begin(), level_column_.end(), Index{0});
    std::stable_sort(level_column_.begin(), level_column_.end(),
                     [&](Index a, Index b) { return labels_[a] < labels_[b]; });
  }

  template <class Code>
  bool same_codes(const Code& code, Index x, Index y) const {
    for (Index c = 0; c < n_cat_; ++c) {
      if (code(c, x) != code(c, y)) return false;
    }
    return true;
  }

  // A node over order[begin, end): its box, and below kFewRows rows or
  // without spread a leaf, else two children split at the median of the
  // column of widest scaled spread.
  Index build(const double* const* columns1, std::vector<Index>& order, Index begin, Index end,
              Index depth) {
    tree_depth_ = std::max(tree_depth_, depth);
    const Index id = static_cast<Index>(nodes_.size());
    nodes_.push_back(BoxNode{begin, end, -1, -1});
    box_low_.resize(box_low_.size() + static_cast<std::size_t>(n_num_), 0.0);
    box_high_.resize(box_high_.size() + static_cast<std::size_t>(n_num_), 0.0);
    Index split = -1;
    double widest = 0.0;
    for (const Index c : bounded_) {
      double low = kInfinity, high = -kInfinity;
      bool missing = false;
      for (Index r = begin; r < end; ++r) {
        const double v = columns1[c][order[r]];
        if (is_missing(v)) {
          missing = true;
        } else {
          low = std::min(low, v);
          high = std::max(high, v);
        }
      }
      const double spread = (high - low) / scale_[c];
      if (spread > widest) {
        widest = spread;
        split = c;
      }
      box_low_[id * n_num_ + c] = missing ? -kInfinity : low;
      box_high_[id * n_num_ + c] = missing ? kInfinity : high;
    }
    if (end - begin <= kFewRows || split < 0) return id;
    const Index middle = begin + (end - begin) / 2;
    const double* column = columns1[split];
    std::nth_element(
        order.begin() + begin, order.begin() + middle, order.begin() + end,
        [column](Index x, Index y) {
          return is_missing(column[x]) ? false : (is_missing(column[y]) || column[x] < column[y]);
        });
    const Index lower = build(columns1, order, begin, middle, depth + 1);
    const Index upper = build(columns1, order, middle, end, depth + 1);
    nodes_[id].lower = lower;
    nodes_[id].upper = upper;
    return id;
  }

  Index n_num_, n_cat_;
  std::vector<Index> labels_;        // distinct labels of each category column
  std::vector<Index> level_column_;  // category columns by level
  Index tree_depth_ = 0;             // of the deepest group tree
  Index most_pending_ = 0;
  std::vector<Index> bounded_;  // numeric columns with a finite positive range
  std::vector<char> in_bounds_;
  std::vector<double> scale_;
  Index rows_ = 0;
  std::vector<double> numbers_;  // row by row
  std::vector<int> codes_;       // level by level
  std::vector<Index> group_root_;
  std::vector<BoxNode> nodes_;
  std::vector<double> box_low_, box_high_;  // node by node, n_num values each
};

// The search of one query (row of data2) after another through a RowIndex.
// work() adds up the terms, codes and nodes looked at, to compare with the
// plain scan's n1 * (p + 1) per query.
//
// The trie and the trees are walked depth first from an explicit stack rather
// than by recursion, so that the whole search is inlined into its caller and
// compiled for each of the caller's instruction sets. The stack is sized once
// per index, for the deepest walk the index allows.
class ClosestRowSearch {
 public:
  ClosestRowSearch(const RowIndex& index, const double* ranges)
      : index_(index), all_ranges_(ranges), stack_(static_cast<std::size_t>(index.most_pending())) {
    const auto n_num = static_cast<std::size_t>(index.numeric_columns());
    used_.reserve(n_num);
    value_.reserve(n_num);
    range_.reserve(n_num);
    below_.reserve(n_num);
    query_code_.resize(static_cast<std::size_t>(index.category_columns()));
  }

  // The best similarity of row i of data2, floored at 0.
  NIVALTO_INLINE double closest(const double* const* columns2, Index i) {
    set_query(columns2, i);
    best_ = 0.0;
    if (index_.rows() > 0) search();
    return best_;
  }

  Index work() const { return work_; }

 private:
  // What is still to be looked at: a run of rows that agree in the levels
  // before `depth` (kNode), the runs of a level's other labels (kOtherLabels,
  // the labels other than the query's and missing), or a node of a group's
  // tree (kBox, `node` with sum bound `bound`).
  enum Kind : int { kNode, kOtherLabels, kBox };
  struct Pending {
    Kind kind;
    Index depth;
    Index begin, end;  // rows, or for kBox the node
    Index mismatches, dropped;
    double bound;
  };

  NIVALTO_INLINE void push(const Pending& entry) {
    // never taken: the stack is sized for the deepest walk
    if (top_ == static_cast<Index>(stack_.size())) stack_.resize(stack_.size() * 2 + 1);
    stack_[top_++] = entry;
  }

  NIVALTO_INLINE double count_bound(Index dropped) const {
    return static_cast<double>(used_.size()) + static_cast<double>(categories_ - dropped);
  }

  NIVALTO_INLINE void search() {
    top_ = 0;
    push(Pending{kNode, 0, 0, index_.rows(), 0, 0, 0.0});
    while (top_ > 0) {
      const Pending entry = stack_[--top_];
      switch (entry.kind) {
        case kNode:
          visit(entry);
          break;
        case kOtherLabels:
          visit_other_labels(entry);
          break;
        case kBox:
          descend(entry);
          break;
      }
    }
  }

  NIVALTO_INLINE void set_query(const double* const* columns2, Index i) {
    used_.clear();
    value_.clear();
    range_.clear();
    below_.clear();
    for (Index c = 0; c < index_.numeric_columns(); ++c) {
      const double b = columns2[c][i];
      if (is_missing(b)) continue;
      used_.push_back(c);
      value_.push_back(b);
      range_.push_back(all_ranges_[c]);
      const double r = all_ranges_[c];
      below_.push_back(r > 0 && std::isfinite(r) ? reciprocal_below(r) : -1.0);
    }
    categories_ = 0;
    for (Index c = 0; c < index_.category_columns(); ++c) {
      const double v = columns2[index_.numeric_columns() + index_.level_column(c)][i];
      query_code_[c] = is_missing(v) ? kMissingCode : static_cast<int>(v);
      if (!is_missing(v)) ++categories_;
    }
  }

  // The first of rows [from, end), sorted by their codes, whose code is at
  // least (or, `above`, greater than) `code`. A loop of its own rather than
  // the standard search, which is compiled once, outside the caller's clones.
  static NIVALTO_INLINE Index first_code(const int* codes, Index from, Index end, int code,
                                         bool above) {
    while (from < end) {
      const Index middle = from + (end - from) / 2;
      if (codes[middle] < code || (above && codes[middle] == code)) {
        from = middle + 1;
      } else {
        end = middle;
      }
    }
    return from;
  }

  // The end of the run of equal codes at a level that starts at row `from`.
  static NIVALTO_INLINE Index run_end(const int* codes, Index from, Index end) {
    return first_code(codes, from, end, codes[from], true);
  }

  // The start of the run of equal codes at a level that ends at row `to`.
  static NIVALTO_INLINE Index run_begin(const int* codes, Index begin, Index to) {
    return first_code(codes, begin, to, codes[to - 1], false);
  }

  // Rows [begin, end) agree in the category levels before `depth`, where the
  // query meets `mismatches` differing labels and `dropped` missing ones.
  // Their runs at this level are pushed in reverse of the order they are to
  // be looked at: the agreeing label first, so that the best rises early, then
  // rows missing the label, then every other label at one mismatch more.
  NIVALTO_INLINE void visit(const Pending& at) {
    ++work_;
    const double counts = count_bound(at.dropped);
    if (!can_beat(static_cast<double>(at.mismatches), counts, best_)) return;
    const Index depth = at.depth, begin = at.begin, end = at.end;
    if (depth == index_.category_columns()) {
      search_group(begin, end, at.mismatches, categories_ - at.dropped);
      return;
    }
    if (end - begin <= kFewRows) {
      scan_rows(depth, begin, end, at.mismatches, at.dropped);
      return;
    }
    const int* codes = index_.codes(depth);
    const int v = query_code_[depth];
    if (v == kMissingCode) {  // the column drops out of every pair
      for (Index to = end; to > begin;) {
        const Index from = run_begin(codes, begin, to);
        push(Pending{kNode, depth + 1, from, to, at.mismatches, at.dropped, 0.0});
        to = from;
      }
      return;
    }
    push(Pending{kOtherLabels, depth, begin, end, at.mismatches, at.dropped, 0.0});
    if (codes[begin] == kMissingCode) {
      push(Pending{kNode, depth + 1, begin, run_end(codes, begin, end), at.mismatches,
                   at.dropped + 1, 0.0});
    }
    const Index same_begin = first_code(codes, begin, end, v, false);
    const Index same_end = first_code(codes, same_begin, end, v, true);
    if (same_begin < same_end) {
      push(Pending{kNode, depth + 1, same_begin, same_end, at.mismatches, at.dropped, 0.0});
    }
  }

  // The runs of rows [begin, end) whose label at `depth` is neither the
  // query's nor missing, each at one mismatch more; tested once, after the
  // agreeing and missing runs have raised the best. They are pushed last
  // first, so that their rows are then read in the order they are stored.
  NIVALTO_INLINE void visit_other_labels(const Pending& at) {
    const Index mismatches = at.mismatches + 1;
    if (!can_beat(static_cast<double>(mismatches), count_bound(at.dropped), best_)) return;
    const int* codes = index_.codes(at.depth);
    const int v = query_code_[at.depth];
    for (Index to = at.end; to > at.begin;) {
      const Index from = run_begin(codes, at.begin, to);
      if (codes[from] != v && codes[from] != kMissingCode) {
        push(Pending{kNode, at.depth + 1, from, to, mismatches, at.dropped, 0.0});
      }
      to = from;
    }
  }

  // Rows [begin, end) taken one by one, their remaining levels
  // compared directly: cheaper than descending for a few rows.
  NIVALTO_INLINE void scan_rows(Index depth, Index begin, Index end, Index mismatches,
                                Index dropped) {
    const Index levels = index_.category_columns();
    for (Index row = begin; row < end; ++row) {
      Index row_mismatches = mismatches, row_dropped = dropped;
      for (Index d = depth; d < levels; ++d) {
        const int v = query_code_[d];
        if (v == kMissingCode) continue;
        const int u = index_.codes(d)[row];
        if (u == kMissingCode) {
          ++row_dropped;
        } else if (u != v) {
          ++row_mismatches;
        }
      }
      ++work_;
      if (!can_beat(static_cast<double>(row_mismatches), count_bound(row_dropped), best_)) continue;
      consider(row, row_mismatches, static_cast<double>(categories_ - row_dropped));
    }
  }

  // Rows [begin, end), all at `mismatches` with `categories` usable labels.
  NIVALTO_INLINE void consider_run(Index begin, Index end, Index mismatches, Index categories) {
    const double cats = static_cast<double>(categories);
    for (Index row = begin; row < end; ++row) consider(row, mismatches, cats);
  }

  // Rows [begin, end) share their codes; `categories` of them are usable.
  NIVALTO_INLINE void search_group(Index begin, Index end, Index mismatches, Index categories) {
    const Index root = index_.group_root(begin);
    if (root < 0) {
      consider_run(begin, end, mismatches, categories);
      return;
    }
    push(Pending{kBox, 0, root, root + 1, mismatches, categories_ - categories,
                 box_bound(root, mismatches)});
  }

  // A lower bound of the sum of any row in the node: the box's least term
  // per column, added left to right in column order, then the mismatches.
  // The least term is the routine's term at the box's nearer edge: a
  // difference grows, rounded, with its operands, and so does the quotient;
  // a column not bounded by the box adds +0.
  NIVALTO_INLINE double box_bound(Index id, Index mismatches) const {
    double sum = 0.0;
    const Index n = static_cast<Index>(used_.size());
    for (Index t = 0; t < n; ++t) {
      const Index c = used_[t];
      if (!index_.bounded(c)) continue;
      const double b = value_[t];
      const double low = index_.box_low(id, c), high = index_.box_high(id, c);
      if (b < low) {
        sum += (low - b) / range_[t];
      } else if (b > high) {
        sum += (b - high) / range_[t];
      }
    }
    return add_mismatches(sum, mismatches);
  }

  // The nearer child is pushed last, so looked at first; a node whose bound
  // rules it out is left whole.
  NIVALTO_INLINE void descend(const Pending& at) {
    ++work_;
    const Index id = at.begin;
    if (!can_beat(at.bound, count_bound(at.dropped), best_)) return;
    const BoxNode& node = index_.node(id);
    if (node.lower < 0) {
      consider_run(node.begin, node.end, at.mismatches, categories_ - at.dropped);
      return;
    }
    work_ += 2 * static_cast<Index>(used_.size());
    const double lower = box_bound(node.lower, at.mismatches);
    const double upper = box_bound(node.upper, at.mismatches);
    const bool upper_first = upper < lower;
    const Index first = upper_first ? node.upper : node.lower;
    const Index second = upper_first ? node.lower : node.upper;
    push(Pending{kBox, 0, second, second + 1, at.mismatches, at.dropped,
                 upper_first ? lower : upper});
    push(
        Pending{kBox, 0, first, first + 1, at.mismatches, at.dropped, upper_first ? upper : lower});
  }

  // The similarity of one row, summed as the routine sums it: numeric terms in
  // column order, then `mismatches` ones. A lower bound of the sum comes
  // first, from products by reciprocal_below (a column whose range is 0,
  // infinite or missing adds +0 to it), given up once it cannot win; only a
  // row it leaves in is summed with divisions.
  NIVALTO_INLINE void consider(Index row, Index mismatches, double categories) {
    const double* a = index_.numbers(row);
    const Index n = static_cast<Index>(used_.size());
    work_ += n + 1;
    double bound = 0.0, count = 0.0;
    for (Index t = 0; t < n; ++t) {
      const double x = a[used_[t]];
      if (is_missing(x)) continue;
      count += 1.0;
      if (below_[t] >= 0) bound += std::fabs(x - value_[t]) * below_[t];
      if (t % 4 == 3 && !can_beat(mismatch_bound(bound, mismatches),
                                  count + static_cast<double>(n - 1 - t) + categories, best_)) {
        return;
      }
    }
    const double total = count + categories;
    if (!(total > 0)) return;
    if (!can_beat(mismatch_bound(bound, mismatches), total, best_)) return;
    double sum = 0.0;
    for (Index t = 0; t < n; ++t) {
      const double x = a[used_[t]];
      if (is_missing(x)) continue;
      if (range_[t] != 0) sum += std::fabs(x - value_[t]) / range_[t];
    }
    const double similarity = 1.0 - add_mismatches(sum, mismatches) / total;
    if (similarity > best_) best_ = similarity;
  }

  const RowIndex& index_;
  const double* all_ranges_;
  std::vector<Pending> stack_;
  Index top_ = 0;
  std::vector<Index> used_;    // numeric columns the query has a value in
  std::vector<double> value_;  // its values there
  std::vector<double> range_;  // and their ranges
  std::vector<double> below_;  // at most 1 / range, or -1 where it bounds nothing
  std::vector<int> query_code_;
  Index categories_ = 0;  // category columns the query has a label in
  double best_ = 0.0;
  Index work_ = 0;
};

}  // namespace gower
}  // namespace nivalto

#endif

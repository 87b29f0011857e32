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

// Whether a pair whose sum is at least sum_bound and whose count is at most
// count_bound may still beat best (see the header comment).
NIVALTO_INLINE bool can_beat(double sum_bound, double count_bound, double best) {
  return 1.0 - sum_bound / count_bound > best;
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
      : n_num_(n_num), n_cat_(n_cat), level_column_(choose_levels(columns1, n1, n_num, n_cat)) {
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
      if (end - begin > kFewRows) group_root_[begin] = build(columns1, order, begin, end);
      begin = end;
    }

    numbers_.resize(static_cast<std::size_t>(rows_ * n_num_));
    codes_.resize(static_cast<std::size_t>(rows_ * n_cat_));
    for (Index r = 0; r < rows_; ++r) {
      const Index row = order[r];
      for (Index c = 0; c < n_num_; ++c) numbers_[r * n_num_ + c] = columns1[c][row];
      for (Index c = 0; c < n_cat_; ++c) codes_[c * rows_ + r] = code(c, row);
    }
  }

  Index rows() const { return rows_; }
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
  static std::vector<Index> choose_levels(const double* const* columns1, Index n1, Index n_num,
                                          Index n_cat) {
    std::vector<Index> labels(static_cast<std::size_t>(n_cat));
    for (Index c = 0; c < n_cat; ++c) labels[c] = distinct_values(columns1[n_num + c], n1, n1);
    std::vector<Index> levels(static_cast<std::size_t>(n_cat));
    std::iota(levels.begin(), levels.end(), Index{0});
    std::stable_sort(levels.begin(), levels.end(),
                     [&](Index a, Index b) { return labels[a] < labels[b]; });
    return levels;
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
  Index build(const double* const* columns1, std::vector<Index>& order, Index begin, Index end) {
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
    const Index lower = build(columns1, order, begin, middle);
    const Index upper = build(columns1, order, middle, end);
    nodes_[id].lower = lower;
    nodes_[id].upper = upper;
    return id;
  }

  Index n_num_, n_cat_;
  std::vector<Index> level_column_;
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
class ClosestRowSearch {
 public:
  ClosestRowSearch(const RowIndex& index, const double* ranges)
      : index_(index), all_ranges_(ranges) {
    const auto n_num = static_cast<std::size_t>(index.numeric_columns());
    used_.reserve(n_num);
    value_.reserve(n_num);
    range_.reserve(n_num);
    query_code_.resize(static_cast<std::size_t>(index.category_columns()));
  }

  // The best similarity of row i of data2, floored at 0.
  double closest(const double* const* columns2, Index i) {
    set_query(columns2, i);
    best_ = 0.0;
    if (index_.rows() > 0) visit(0, 0, index_.rows(), 0, 0);
    return best_;
  }

  Index work() const { return work_; }

 private:
  void set_query(const double* const* columns2, Index i) {
    used_.clear();
    value_.clear();
    range_.clear();
    for (Index c = 0; c < index_.numeric_columns(); ++c) {
      const double b = columns2[c][i];
      if (is_missing(b)) continue;
      used_.push_back(c);
      value_.push_back(b);
      range_.push_back(all_ranges_[c]);
    }
    categories_ = 0;
    for (Index c = 0; c < index_.category_columns(); ++c) {
      const double v = columns2[index_.numeric_columns() + index_.level_column(c)][i];
      query_code_[c] = is_missing(v) ? kMissingCode : static_cast<int>(v);
      if (!is_missing(v)) ++categories_;
    }
  }

  // Rows [begin, end) agree in the category levels before `depth`, where the
  // query meets `mismatches` differing labels and `dropped` missing ones.
  void visit(Index depth, Index begin, Index end, Index mismatches, Index dropped) {
    ++work_;
    const double count_bound =
        static_cast<double>(used_.size()) + static_cast<double>(categories_ - dropped);
    if (!can_beat(static_cast<double>(mismatches), count_bound, best_)) return;
    if (depth == index_.category_columns()) {
      search_group(begin, end, mismatches, categories_ - dropped);
      return;
    }
    if (end - begin <= kFewRows) {
      scan_rows(depth, begin, end, mismatches, dropped);
      return;
    }
    const int* codes = index_.codes(depth);
    const int v = query_code_[depth];
    const auto run_end = [codes, end](Index from) {
      return std::upper_bound(codes + from, codes + end, codes[from]) - codes;
    };
    if (v == kMissingCode) {  // the column drops out of every pair
      for (Index from = begin; from < end;) {
        const Index to = run_end(from);
        visit(depth + 1, from, to, mismatches, dropped);
        from = to;
      }
      return;
    }
    // the agreeing label first, so that the best rises early; then rows
    // missing the label, then every other label at one mismatch more
    const auto same = std::equal_range(codes + begin, codes + end, v);
    if (same.first != same.second) {
      visit(depth + 1, same.first - codes, same.second - codes, mismatches, dropped);
    }
    if (codes[begin] == kMissingCode)
      visit(depth + 1, begin, run_end(begin), mismatches, dropped + 1);
    if (!can_beat(static_cast<double>(mismatches + 1), count_bound, best_)) return;
    for (Index from = begin; from < end;) {
      const Index to = run_end(from);
      if (codes[from] != v && codes[from] != kMissingCode) {
        visit(depth + 1, from, to, mismatches + 1, dropped);
      }
      from = to;
    }
  }

  // Rows [begin, end) taken one by one, their remaining levels compared
  // directly: cheaper than descending for a few rows.
  void scan_rows(Index depth, Index begin, Index end, Index mismatches, Index dropped) {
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
      const Index categories = categories_ - row_dropped;
      const double count_bound =
          static_cast<double>(used_.size()) + static_cast<double>(categories);
      if (!can_beat(static_cast<double>(row_mismatches), count_bound, best_)) continue;
      consider(row, row_mismatches, static_cast<double>(categories));
    }
  }

  // Rows [begin, end) share their codes; `categories` of them are usable.
  void search_group(Index begin, Index end, Index mismatches, Index categories) {
    const double cats = static_cast<double>(categories);
    const Index root = index_.group_root(begin);
    if (root < 0) {
      for (Index row = begin; row < end; ++row) consider(row, mismatches, cats);
      return;
    }
    descend(root, box_bound(root, mismatches), mismatches, cats);
  }

  // A lower bound of the sum of any row in the node: the box's least term
  // per column, added left to right in column order, then the mismatches.
  // The least term is the routine's term at the box's nearer edge: a
  // difference grows, rounded, with its operands, and so does the quotient;
  // a column not bounded by the box adds +0.
  double box_bound(Index id, Index mismatches) const {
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

  // The nearer child first; a node whose bound rules it out is left whole.
  void descend(Index id, double bound, Index mismatches, double categories) {
    ++work_;
    const double count_bound = static_cast<double>(used_.size()) + categories;
    if (!can_beat(bound, count_bound, best_)) return;
    const BoxNode& node = index_.node(id);
    if (node.lower < 0) {
      for (Index row = node.begin; row < node.end; ++row) consider(row, mismatches, categories);
      return;
    }
    work_ += 2 * static_cast<Index>(used_.size());
    const double lower = box_bound(node.lower, mismatches);
    const double upper = box_bound(node.upper, mismatches);
    if (upper < lower) {
      descend(node.upper, upper, mismatches, categories);
      descend(node.lower, lower, mismatches, categories);
    } else {
      descend(node.lower, lower, mismatches, categories);
      descend(node.upper, upper, mismatches, categories);
    }
  }

  // The similarity of one row, summed as the routine sums it: numeric terms in
  // column order, then `mismatches` ones; given up once it cannot win.
  void consider(Index row, Index mismatches, double categories) {
    const double* a = index_.numbers(row);
    const Index n = static_cast<Index>(used_.size());
    work_ += n + 1;
    double sum = 0.0, count = 0.0;
    for (Index t = 0; t < n; ++t) {
      const double x = a[used_[t]];
      if (is_missing(x)) continue;
      count += 1.0;
      if (range_[t] != 0) sum += std::fabs(x - value_[t]) / range_[t];
      if (t % 4 == 3 && !can_beat(add_mismatches(sum, mismatches),
                                  count + static_cast<double>(n - 1 - t) + categories, best_)) {
        return;
      }
    }
    const double total = count + categories;
    if (!(total > 0)) return;
    const double similarity = 1.0 - add_mismatches(sum, mismatches) / total;
    if (similarity > best_) best_ = similarity;
  }

  const RowIndex& index_;
  const double* all_ranges_;
  std::vector<Index> used_;    // numeric columns the query has a value in
  std::vector<double> value_;  // its values there
  std::vector<double> range_;  // and their ranges
  std::vector<int> query_code_;
  Index categories_ = 0;  // category columns the query has a label in
  double best_ = 0.0;
  Index work_ = 0;
};

}  // namespace gower
}  // namespace nivalto

#endif

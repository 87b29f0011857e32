// Pruned search for the closest row under the Gower similarity: the rows of
// data1 are sorted into groups of equal category codes, descended like a trie,
// and within a group visited outwards from the query along one numeric column.
// A candidate that provably cannot beat the best similarity found so far is
// skipped; every other one is summed exactly as the plain scan sums it.
//
// Why skipping is exact. A column term is +0, positive, +Inf or NaN (never
// -0: |a - b| is at least +0 and ranges are at least +0). Rounded addition is
// monotone, so adding a term of at least +0 never lowers a sum, and the sum of
// all of a pair's terms, in the routine's order, is at least the same
// left-to-right sum over any subset of them (a left-out term replaced by +0,
// which leaves a sum unchanged); a NaN term makes both NaN. Division by a
// positive count and subtraction from 1 are monotone too. So if L is such a
// subset sum and C a count that the pair's count cannot exceed, its
// similarity is at most 1 - L / C rounded the same way, and when that bound is
// not greater than the best (NaN included) the pair cannot raise the best.
// A pair with no usable column (0 / 0) changes nothing either way. Mismatching
// categories add exactly 1 each, after the numbers: a run of m of them on a
// sum of 0 is exactly m. The result is a maximum, so the order of visits does
// not matter, and the floor at 0 lets the best start at 0: a similarity is
// never -0, and one of at most 0 cannot change the result.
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
// values of x: how finely a column orders the rows.
inline Index distinct_values(const double* x, Index n, Index sample) {
  const Index step = n > sample ? n / sample : 1;
  std::vector<double> values;
  for (Index r = 0; r < n; r += step) {
    if (!is_missing(x[r])) values.push_back(x[r]);
  }
  std::sort(values.begin(), values.end());
  return std::unique(values.begin(), values.end()) - values.begin();
}

// The distinct rows of data1, sorted by their category codes (column by
// column, missing first), then by the key numeric column (missing last), then
// by the other numeric columns. Rows equal in every column (missing values
// alike) give every query the same similarity and are kept once.
class RowIndex {
 public:
  RowIndex(const double* const* columns1, Index n1, Index n_num, Index n_cat,
           const double* ranges)
      : n_num_(n_num),
        n_cat_(n_cat),
        key_(choose_key(columns1, n1, n_num, ranges)),
        level_column_(choose_levels(columns1, n1, n_num, n_cat)) {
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
      for (Index k = -1; k < n_num_; ++k) {
        const Index c = k < 0 ? key_ : k;
        if (c < 0 || (k >= 0 && c == key_)) continue;
        const double a = columns1[c][x], b = columns1[c][y];
        if (!number_same(a, b)) return number_less(a, b);
      }
      return false;
    };
    std::sort(order.begin(), order.end(), less);
    // sorted rows equal in every column are neighbours, and neither is less
    const auto distinct_end = std::unique(order.begin(), order.end(), [&](Index x, Index y) {
      return !less(x, y) && !less(y, x);
    });
    order.erase(distinct_end, order.end());

    rows_ = static_cast<Index>(order.size());
    numbers_.resize(static_cast<std::size_t>(rows_ * n_num_));
    codes_.resize(static_cast<std::size_t>(rows_ * n_cat_));
    keys_.resize(key_ >= 0 ? static_cast<std::size_t>(rows_) : 0);
    for (Index r = 0; r < rows_; ++r) {
      const Index row = order[r];
      for (Index c = 0; c < n_num_; ++c) numbers_[r * n_num_ + c] = columns1[c][row];
      for (Index c = 0; c < n_cat_; ++c) codes_[c * rows_ + r] = code(c, row);
      if (key_ >= 0) keys_[r] = columns1[key_][row];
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
  // The numeric column the rows of a group are sorted by, or -1 for none.
  Index key() const { return key_; }
  const double* keys() const { return keys_.data(); }

 private:
  // The column with the most distinct values, among those with a finite
  // positive range (any other gives every pair the same term, or NaN).
  static Index choose_key(const double* const* columns1, Index n1, Index n_num,
                          const double* ranges) {
    Index key = -1, most = 1;
    for (Index c = 0; c < n_num; ++c) {
      if (!(ranges[c] > 0) || !std::isfinite(ranges[c])) continue;
      const Index distinct = distinct_values(columns1[c], n1, 4096);
      if (distinct > most) {
        key = c;
        most = distinct;
      }
    }
    return key;
  }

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

  Index n_num_, n_cat_, key_;
  std::vector<Index> level_column_;
  Index rows_ = 0;
  std::vector<double> numbers_;  // row by row
  std::vector<int> codes_;       // level by level
  std::vector<double> keys_;
};

// The search of one query (row of data2) after another through a RowIndex.
// work() adds up the rows, groups and nodes visited, to compare with the
// plain scan's n1 * p terms per query.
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
    key_value_ = index_.key() >= 0 ? columns2[index_.key()][i] : std::nan("");
    key_range_ = index_.key() >= 0 ? all_ranges_[index_.key()] : 0.0;
    categories_ = 0;
    for (Index c = 0; c < index_.category_columns(); ++c) {
      const double v = columns2[index_.numeric_columns() + index_.level_column(c)][i];
      query_code_[c] = is_missing(v) ? kMissingCode : static_cast<int>(v);
      if (!is_missing(v)) ++categories_;
    }
  }

  // Rows [begin, end) agree in the category columns before `depth`, where the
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
    if (codes[begin] == kMissingCode) visit(depth + 1, begin, run_end(begin), mismatches, dropped + 1);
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
      const double count_bound = static_cast<double>(used_.size()) + static_cast<double>(categories);
      if (!can_beat(static_cast<double>(row_mismatches), count_bound, best_)) continue;
      consider(row, row_mismatches, static_cast<double>(categories));
    }
  }

  // Rows [begin, end) share their codes; `categories` of them are usable.
  // Sorted by the key column, the key's term grows outwards from the query's
  // value, so the walk takes the nearer side each step and stops at the first
  // row whose key term alone rules it out.
  void search_group(Index begin, Index end, Index mismatches, Index categories) {
    const double cats = static_cast<double>(categories);
    if (index_.key() < 0 || is_missing(key_value_)) {
      for (Index row = begin; row < end; ++row) consider(row, mismatches, cats);
      return;
    }
    const double* keys = index_.keys();
    const Index middle =
        std::partition_point(keys + begin, keys + end, [](double a) { return !is_missing(a); }) -
        keys;
    const Index start = std::lower_bound(keys + begin, keys + middle, key_value_) - keys;
    const double count_bound = static_cast<double>(used_.size()) + cats;
    Index below = start, above = start;  // rows [below, above) are done
    while (below > begin || above < middle) {
      const double term_below = below > begin ? key_term(keys[below - 1]) : 0.0;
      const double term_above = above < middle ? key_term(keys[above]) : 0.0;
      const bool down = above == middle || (below > begin && term_below < term_above);
      const double term = down ? term_below : term_above;
      ++work_;
      if (!can_beat(add_mismatches(term, mismatches), count_bound, best_)) break;
      consider(down ? --below : above++, mismatches, cats);
    }
    for (Index row = middle; row < end; ++row) consider(row, mismatches, cats);
  }

  // The key column's term for a data1 value, as the routine computes it (the
  // key's range is finite and positive).
  double key_term(double a) const { return std::fabs(a - key_value_) / key_range_; }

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
      if (t % 4 == 3 &&
          !can_beat(add_mismatches(sum, mismatches), count + static_cast<double>(n - 1 - t) + categories, best_)) {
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
  std::vector<Index> used_;     // numeric columns the query has a value in
  std::vector<double> value_;   // its values there
  std::vector<double> range_;   // and their ranges
  std::vector<int> query_code_;
  Index categories_ = 0;  // category columns the query has a label in
  double key_value_ = 0.0, key_range_ = 0.0;
  double best_ = 0.0;
  Index work_ = 0;
};

}  // namespace gower
}  // namespace nivalto

#endif

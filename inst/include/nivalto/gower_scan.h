// The scan for the closest row under the Gower similarity, for data on which
// the index prunes little: rows of data1 are bounded sixteen at a time, and
// only pairs that the bound leaves in are summed. No similarity exceeds 1
// (a sum is at least +0), so a query that has met 1 is done.
//
// The bound. A numeric column's term is fl(d / r), d = |a - b|. With w a
// double at most 1 / r (as reals), d * w is at most d / r, so fl(d * w) is at
// most the term: rounding to nearest is monotone. A multiplication costs a
// fraction of a division. Rounded addition is monotone in both operands, so
// the left-to-right sum of such lower bounds over some of a pair's columns,
// in the routine's column order, is at most the pair's sum (a left-out term
// is at least +0, or NaN, which makes the pair's sum NaN and its similarity
// never greater). The count of a pair's usable columns is known exactly
// beforehand from presence bits, and 1 - s / count falls as s grows, so a
// pair whose bound 1 - L / count is not above the best so far cannot raise
// it; one whose bound is above it, or NaN, is summed exactly as the routine
// sums it. The result is a maximum, so the order in which rows and queries
// are visited does not change it.
#ifndef NIVALTO_GOWER_SCAN_H
#define NIVALTO_GOWER_SCAN_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common.h"
#include "gower_index.h"

namespace nivalto {
namespace gower {

// Rows of data1 in one group of lanes, bounded together.
constexpr Index kGroupRows = 16;
constexpr int kGroupVectors = static_cast<int>(kGroupRows / kLaneCount);
// Rows of data1 that every query passes over while they stay in cache.
constexpr Index kBlockRows = 512;
// Queries prepared at a time.
constexpr Index kQueryBatch = 4096;
// Bounded columns summed between two tests of whether a group is ruled out.
constexpr Index kCheckEvery = 8;
constexpr int kMaskBits = 64;

// data1 as the scan reads it: every column (numeric, then category codes as
// doubles) copied once into a column-major table whose row count is padded
// to whole groups with missing values, and per row the bits of the columns
// it has a value in, word by word. A padded row has no bits, so no pair with
// it counts.
class ScanTable {
 public:
  ScanTable(const double* const* columns1, Index n1, Index n_num, Index n_cat, const double* ranges)
      : n_num_(n_num),
        n_cols_(n_num + n_cat),
        rows_((n1 + kGroupRows - 1) / kGroupRows * kGroupRows),
        words_((n_num + n_cat + kMaskBits - 1) / kMaskBits),
        values_(static_cast<std::size_t>(rows_ * n_cols_), std::nan("")),
        masks_(static_cast<std::size_t>(rows_ * words_), 0),
        ranges_(ranges, ranges + n_num) {
    // rows with fewer values first: they agree with a query on all of their
    // few columns more often, so the best rises early, often to 1
    std::vector<Index> present(static_cast<std::size_t>(n1), 0), order(present.size());
    for (Index c = 0; c < n_cols_; ++c) {
      for (Index r = 0; r < n1; ++r) present[r] += is_missing(columns1[c][r]) ? 0 : 1;
    }
    for (Index r = 0; r < n1; ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(),
                     [&present](Index x, Index y) { return present[x] < present[y]; });
    for (Index c = 0; c < n_cols_; ++c) {
      double* to = values_.data() + c * rows_;
      const std::uint64_t bit = std::uint64_t{1} << (c % kMaskBits);
      for (Index r = 0; r < n1; ++r) {
        const double v = columns1[c][order[r]];
        to[r] = v;
        if (!is_missing(v)) masks_[(c / kMaskBits) * rows_ + r] |= bit;
      }
    }
    // a zero range gives terms of 0 and an infinite or missing one gives
    // 0 or NaN: such columns bound nothing and are left out of the bound
    for (Index c = 0; c < n_num; ++c) {
      const double r = ranges[c];
      below_.push_back(r > 0 && std::isfinite(r) ? reciprocal_below(r) : -1.0);
    }
  }

  Index rows() const { return rows_; }
  Index words() const { return words_; }
  Index numeric_columns() const { return n_num_; }
  Index columns() const { return n_cols_; }
  const double* column(Index c) const { return values_.data() + c * rows_; }
  // Word w of the presence bits of every row.
  const std::uint64_t* masks(Index w) const { return masks_.data() + w * rows_; }
  double range(Index c) const { return ranges_[c]; }
  // A double at most 1 / range of numeric column c, or -1 when the column
  // is left out of the bound.
  double reciprocal(Index c) const { return below_[c]; }

 private:
  Index n_num_, n_cols_, rows_, words_;
  std::vector<double> values_;
  std::vector<std::uint64_t> masks_;
  std::vector<double> ranges_, below_;
};

// One row of data2 as the scan uses it.
struct ScanQuery {
  std::vector<Index> numeric;  // numeric columns it has a value in, in order
  std::vector<double> value;   // its values there
  std::vector<Index> bounded;  // the numeric ones that take part in the bound
  std::vector<double> bounded_value, bounded_reciprocal;
  std::vector<Index> labelled;  // category columns it has a label in
  std::vector<double> code;     // its codes there
  std::vector<std::uint64_t> mask;

  void set(const ScanTable& table, const double* const* columns2, Index i) {
    numeric.clear();
    value.clear();
    bounded.clear();
    bounded_value.clear();
    bounded_reciprocal.clear();
    labelled.clear();
    code.clear();
    mask.assign(static_cast<std::size_t>(table.words()), 0);
    for (Index c = 0; c < table.columns(); ++c) {
      const double v = columns2[c][i];
      if (is_missing(v)) continue;
      mask[c / kMaskBits] |= std::uint64_t{1} << (c % kMaskBits);
      if (c >= table.numeric_columns()) {
        labelled.push_back(c);
        code.push_back(v);
        continue;
      }
      numeric.push_back(c);
      value.push_back(v);
      if (table.reciprocal(c) >= 0) {
        bounded.push_back(c);
        bounded_value.push_back(v);
        bounded_reciprocal.push_back(table.reciprocal(c));
      }
    }
  }
};

// The similarity of a row pair summed as the routine sums it: numeric terms
// in column order, then 1 per differing label; NaN without a usable column.
NIVALTO_INLINE double exact_similarity(const ScanTable& table, Index row, const ScanQuery& q) {
  double sum = 0.0, count = 0.0;
  const Index n_numeric = static_cast<Index>(q.numeric.size());
  for (Index t = 0; t < n_numeric; ++t) {
    const Index c = q.numeric[t];
    const double a = table.column(c)[row];
    if (is_missing(a)) continue;
    count += 1.0;
    const double r = table.range(c);
    if (r != 0) sum += std::fabs(a - q.value[t]) / r;
  }
  const Index n_labelled = static_cast<Index>(q.labelled.size());
  for (Index t = 0; t < n_labelled; ++t) {
    const double u = table.column(q.labelled[t])[row];
    if (is_missing(u)) continue;
    count += 1.0;
    if (u != q.code[t]) sum += 1.0;
  }
  return 1.0 - sum / count;
}

// The lower bound of a pair's sum from its numeric bound `sum` and its
// mismatches: `sum` where there are none, else both added at once and
// widened by kShrink (see mismatch_bound).
NIVALTO_INLINE void sum_bound(const Lanes& sum, const Lanes& mismatches, Lanes& bound) {
  Lanes zeros, shrink;
  broadcast(zeros, 0.0);
  broadcast(shrink, kShrink);
  const LaneMask none = (LaneMask)(mismatches == zeros);
  const Lanes widened = (sum + mismatches) * shrink;
  bound = (Lanes)(((LaneMask)sum & none) | ((LaneMask)widened & ~none));
}

// Whether some pair of the group may still raise the best: its bound is above
// it or NaN, and it has a usable column.
NIVALTO_INLINE bool group_open(const Lanes (&sum)[kGroupVectors],
                               const Lanes (&mismatches)[kGroupVectors],
                               const Lanes (&count)[kGroupVectors], double best) {
  Lanes ones, zeros, floor;
  broadcast(ones, 1.0);
  broadcast(zeros, 0.0);
  broadcast(floor, best);
  LaneMask open = {0, 0, 0, 0};
#pragma GCC unroll 4
  for (int v = 0; v < kGroupVectors; ++v) {
    Lanes total;
    sum_bound(sum[v], mismatches[v], total);
    const Lanes bound = ones - total / count[v];
    open |= ((LaneMask)(bound > floor) | (LaneMask)(bound != bound)) & (LaneMask)(count[v] > zeros);
  }
  long long lanes[kLaneCount];
  std::memcpy(lanes, &open, sizeof lanes);
  return (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0;
}

// The number of usable columns of each pair of the group: the set bits that
// the row's presence bits share with the query's, counted four rows at a time
// by halving (the instruction set the scan is compiled for may lack a
// population count), and turned into doubles through the bits of 2^52 + n.
NIVALTO_INLINE void usable_counts(const ScanTable& table, Index first, const ScanQuery& q,
                                  double* counts) {
  typedef unsigned long long Bits __attribute__((vector_size(4 * sizeof(unsigned long long))));
  const Index words = table.words();
  const Bits m1 = {0x5555555555555555ULL, 0x5555555555555555ULL, 0x5555555555555555ULL,
                   0x5555555555555555ULL};
  const Bits m2 = {0x3333333333333333ULL, 0x3333333333333333ULL, 0x3333333333333333ULL,
                   0x3333333333333333ULL};
  const Bits m4 = {0x0f0f0f0f0f0f0f0fULL, 0x0f0f0f0f0f0f0f0fULL, 0x0f0f0f0f0f0f0f0fULL,
                   0x0f0f0f0f0f0f0f0fULL};
  const Bits low = {0xffULL, 0xffULL, 0xffULL, 0xffULL};
  const unsigned long long two52 = 0x4330000000000000ULL;  // the bits of 2^52
  const Bits exponent = {two52, two52, two52, two52};
  Lanes offset;
  broadcast(offset, 4503599627370496.0);
  for (Index r = 0; r < kGroupRows; r += kLaneCount) {
    Bits total = {0, 0, 0, 0};
    for (Index w = 0; w < words; ++w) {
      const std::uint64_t query = q.mask[w];
      const Bits query_bits = {query, query, query, query};
      Bits x;
      std::memcpy(&x, table.masks(w) + first + r, sizeof x);
      x &= query_bits;
      x = x - ((x >> 1) & m1);
      x = (x & m2) + ((x >> 2) & m2);
      x = (x + (x >> 4)) & m4;
      x = x + (x >> 8);
      x = x + (x >> 16);
      x = x + (x >> 32);
      total += x & low;
    }
    const Lanes n = (Lanes)(total | exponent) - offset;
    store_lanes(n, counts + r);
  }
}

// Rows [first, first + kGroupRows) of the table against one query: bounds
// for all of them at once, given up as soon as none can win, then the exact
// sum of each row whose bound is above the best, which may rise row by row.
//
// The labels are counted first, so that their mismatches, which the routine
// adds after the numeric terms, bound every test (sum_bound).
NIVALTO_INLINE void scan_group(const ScanTable& table, Index first, const ScanQuery& q,
                               double& best) {
  double counts[kGroupRows];
  usable_counts(table, first, q, counts);
  Lanes count[kGroupVectors], sum[kGroupVectors], mismatches[kGroupVectors];
#pragma GCC unroll 4
  for (int v = 0; v < kGroupVectors; ++v) {
    load_lanes(count[v], counts + v * kLaneCount);
    broadcast(sum[v], 0.0);
    broadcast(mismatches[v], 0.0);
  }
  LaneMask one_bits;
  {
    Lanes ones;
    broadcast(ones, 1.0);
    one_bits = (LaneMask)ones;
  }
  const Index n_labelled = std::min(static_cast<Index>(q.labelled.size()), kMostBoundedLabels - 1);
  for (Index t = 0; t < n_labelled; ++t) {
    const double* column = table.column(q.labelled[t]) + first;
    Lanes code;
    broadcast(code, q.code[t]);
#pragma GCC unroll 4
    for (int v = 0; v < kGroupVectors; ++v) {
      Lanes u;
      load_lanes(u, column + v * kLaneCount);
      mismatches[v] += (Lanes)((LaneMask)(u != code) & (LaneMask)(u == u) & one_bits);
    }
  }
  if (n_labelled > 0 && !group_open(sum, mismatches, count, best)) {
    return;
  }
  LaneMask magnitude;
  {
    const long long m = 0x7fffffffffffffffLL;
    magnitude = LaneMask{m, m, m, m};
  }
  const Index n_bounded = static_cast<Index>(q.bounded.size());
  for (Index t = 0; t < n_bounded; ++t) {
    const double* column = table.column(q.bounded[t]) + first;
    Lanes b, w;
    broadcast(b, q.bounded_value[t]);
    broadcast(w, q.bounded_reciprocal[t]);
#pragma GCC unroll 4
    for (int v = 0; v < kGroupVectors; ++v) {
      Lanes a;
      load_lanes(a, column + v * kLaneCount);
      const Lanes d = (Lanes)((LaneMask)(a - b) & magnitude);
      sum[v] += (Lanes)((LaneMask)(d * w) & (LaneMask)(a == a));
    }
    if ((t + 1) % kCheckEvery == 0 && !group_open(sum, mismatches, count, best)) {
      return;
    }
  }
  double bounds[kGroupRows];
  Lanes ones;
  broadcast(ones, 1.0);
#pragma GCC unroll 4
  for (int v = 0; v < kGroupVectors; ++v) {
    Lanes total;
    sum_bound(sum[v], mismatches[v], total);
    store_lanes(ones - total / count[v], bounds + v * kLaneCount);
  }
  for (Index r = 0; r < kGroupRows; ++r) {
    if (!(counts[r] > 0) || bounds[r] <= best) continue;
    const double similarity = exact_similarity(table, first + r, q);
    if (similarity > best) best = similarity;
  }
}

// out[queries[k]] = the best similarity of row queries[k] of data2 to the n1
// rows of data1, floored at 0, for k < n_queries. data1 is taken a block of
// rows at a time, and a batch of queries passes over the block while it is in
// cache; the batches bound the memory that the prepared queries take.
NIVALTO_INLINE void scan_closest_rows(const double* const* columns1, Index n1,
                                      const double* const* columns2, Index n_num, Index n_cat,
                                      const double* ranges, const Index* queries, Index n_queries,
                                      double* out) {
  // the copy of data1 is a large share of a call that the index answered
  if (n_queries == 0) return;
  const ScanTable table(columns1, n1, n_num, n_cat, ranges);
  const Index batch = std::min(kQueryBatch, n_queries);
  std::vector<double> best(static_cast<std::size_t>(batch));
  std::vector<ScanQuery> query(static_cast<std::size_t>(batch));
  for (Index from = 0; from < n_queries; from += batch) {
    const Index to = std::min(from + batch, n_queries);
    for (Index k = from; k < to; ++k) {
      query[k - from].set(table, columns2, queries[k]);
      best[k - from] = -1.0;
    }
    for (Index block = 0; block < table.rows(); block += kBlockRows) {
      const Index block_end = std::min(block + kBlockRows, table.rows());
      for (Index k = 0; k < to - from; ++k) {
        const ScanQuery& q = query[k];
        double query_best = best[k];
        // no similarity exceeds 1: a query that has met it is done
        for (Index first = block; first < block_end && query_best < 1.0; first += kGroupRows) {
          scan_group(table, first, q, query_best);
        }
        best[k] = query_best;
      }
    }
    for (Index k = from; k < to; ++k) {
      out[queries[k]] = best[k - from] < 0 ? 0.0 : best[k - from];
    }
  }
}

}  // namespace gower
}  // namespace nivalto

#endif

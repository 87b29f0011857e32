// Distance from each row of x to its nearest row of y.
//
// The result for a row of x is the square root of the smallest finite sum of
// squared differences, summed in ascending column order, over the rows of y
// without a missing value. Only rows of x whose values are all finite are
// searched: any other row meets an infinite or NaN sum for every candidate.
// Candidates need no such filter in the scan, since a missing or infinite
// value in a row of y makes its sum NaN or infinite and it never wins.
#include "nivalto.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// ---- Blocked scan -------------------------------------------------------------

// A tile of rows of x meets a tile of consecutive candidates: their squared sums
// stay in vector registers while the columns are walked once. The lanes do the
// same IEEE operations as a scalar loop, so every sum keeps its column order.
using nivalto::Lanes;
using nivalto::load_lanes;
typedef long long Mask __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr int kTileRows = 4;
constexpr int kTileVectors = 2;
constexpr int kTileCandidates = kLanes * kTileVectors;
// Columns added between two tests of whether the whole tile can be given up.
constexpr R_xlen_t kCheckEvery = 8;
// Candidates whose columns stay in cache while every tile of x passes over them.
constexpr R_xlen_t kBlockBytes = 128 * 1024;

// Partial sums never decrease (every term is non-negative or NaN), so a tile
// whose partial sums have all reached their row's best can change no best.
NIVALTO_INLINE bool tile_given_up(const Lanes (&sum)[kTileRows][kTileVectors],
                                 const double* best) {
  Mask reached = {-1, -1, -1, -1};
#pragma GCC unroll 8
  for (int r = 0; r < kTileRows; ++r) {
    const Lanes bound = {best[r], best[r], best[r], best[r]};
#pragma GCC unroll 8
    for (int v = 0; v < kTileVectors; ++v) reached &= sum[r][v] >= bound;
  }
  return (reached[0] & reached[1] & reached[2] & reached[3]) != 0;
}

// Lowers best[r] to the squared distances between row r of the tile (rows of x
// stored column by column in xt, kTileRows values a column) and the candidates
// y[0], ..., y[kTileCandidates - 1] of a column-major block with stride ny.
NIVALTO_INLINE void scan_tile(const double* xt, const double* y, R_xlen_t ny, R_xlen_t p,
                             double* best) {
  Lanes sum[kTileRows][kTileVectors] = {};
  for (R_xlen_t k = 0; k < p;) {
    const R_xlen_t stop = std::min(p, k + kCheckEvery);
    for (; k < stop; ++k) {
      Lanes b[kTileVectors];
#pragma GCC unroll 8
      for (int v = 0; v < kTileVectors; ++v) load_lanes(b[v], y + k * ny + v * kLanes);
#pragma GCC unroll 8
      for (int r = 0; r < kTileRows; ++r) {
        const double a = xt[k * kTileRows + r];
  #pragma GCC unroll 8
        for (int v = 0; v < kTileVectors; ++v) {
          const Lanes d = a - b[v];
          sum[r][v] += d * d;
        }
      }
    }
    if (k < p && tile_given_up(sum, best)) return;
  }
#pragma GCC unroll 8
  for (int r = 0; r < kTileRows; ++r) {
  #pragma GCC unroll 8
    for (int v = 0; v < kTileVectors; ++v) {
#pragma GCC unroll 8
      for (int l = 0; l < kLanes; ++l) {
        if (sum[r][v][l] < best[r]) best[r] = sum[r][v][l];
      }
    }
  }
}

// Sum of squared differences a[k * a_step] - b[k * b_step] over the columns in
// ascending order, stopped at the first partial sum that reaches bound: a
// result that is not below bound means the candidate was given up.
NIVALTO_INLINE double squared_sum_below(const double* a, R_xlen_t a_step, const double* b,
                                       R_xlen_t b_step, R_xlen_t p, double bound) {
  double sum = 0.0;
  for (R_xlen_t k = 0; k < p && sum < bound; ++k) {
    const double d = a[k * a_step] - b[k * b_step];
    sum += d * d;
  }
  return sum;
}

// One candidate against each row of the tile.
NIVALTO_INLINE void scan_candidate(const double* xt, const double* y, R_xlen_t ny,
                                  R_xlen_t p, double* best) {
  for (int r = 0; r < kTileRows; ++r) {
    const double sum = squared_sum_below(xt + r, kTileRows, y, ny, p, best[r]);
    if (sum < best[r]) best[r] = sum;
  }
}

// best[q] becomes the smallest squared distance below its value on entry between
// row rows[q] of x and the rows of y. Blocks of candidates are the outer loop so
// that each block is read from cache by every tile of x.
NIVALTO_SIMD_CLONES
void scan_nearest(const double* x, R_xlen_t nx, const R_xlen_t* rows, R_xlen_t n_rows,
                  const double* y, R_xlen_t ny, R_xlen_t p, double* best) {
  const R_xlen_t block = std::max<R_xlen_t>(
      kTileCandidates, kBlockBytes / (p * R_xlen_t(sizeof(double))) / kTileCandidates *
                           kTileCandidates);
  std::vector<double> xt(static_cast<size_t>(p * kTileRows));
  for (R_xlen_t first = 0; first < ny; first += block) {
    const R_xlen_t last = std::min(ny, first + block);
    for (R_xlen_t q = 0; q < n_rows; q += kTileRows) {
      // A short last tile repeats its last row; the copies' bests are dropped.
      double tile_best[kTileRows];
      for (int r = 0; r < kTileRows; ++r) {
        const R_xlen_t row = rows[std::min(q + r, n_rows - 1)];
        tile_best[r] = best[std::min(q + r, n_rows - 1)];
        for (R_xlen_t k = 0; k < p; ++k) xt[k * kTileRows + r] = x[row + k * nx];
      }
      R_xlen_t j = first;
      for (; j + kTileCandidates <= last; j += kTileCandidates) {
        scan_tile(xt.data(), y + j, ny, p, tile_best);
      }
      for (; j < last; ++j) scan_candidate(xt.data(), y + j, ny, p, tile_best);
      for (int r = 0; r < kTileRows && q + r < n_rows; ++r) best[q + r] = tile_best[r];
    }
  }
}

// ---- Index ------------------------------------------------------------------

// Shapes that take the index. In more columns a kd-tree over uniform data visits
// most cells, and the scan is faster (measured with 20000 rows on each side).
constexpr R_xlen_t kIndexMaxColumns = 8;
constexpr R_xlen_t kIndexMinCandidates = 256;
constexpr R_xlen_t kIndexMinQueries = 16;

// A kd-tree over the complete rows of y. A query descends to the leaf that holds
// it and then visits the other cells in turn, skipping a cell only when a lower
// bound on the squared distance to every point in it, computed with a margin
// for rounding, shows that none can come below best. Every candidate that is
// not skipped is summed exactly as the scan sums it, so the smallest finite sum
// found is the scan's.
class NearestIndex {
 public:
  // The rows of y listed in rows must hold finite values only.
  NearestIndex(const double* y, R_xlen_t ny, R_xlen_t p, const std::vector<R_xlen_t>& rows)
      : p_(p), points_(rows.size() * static_cast<size_t>(p)), offset_(static_cast<size_t>(p)) {
    std::vector<R_xlen_t> order(rows);
    nodes_.reserve(2 * order.size() / kLeafSize + 2);
    build(y, ny, order, 0, R_xlen_t(order.size()), 0);
    // Points are stored row by row in leaf order, so a leaf is one contiguous run.
    for (size_t i = 0; i < order.size(); ++i) {
      for (R_xlen_t k = 0; k < p; ++k) points_[i * p + k] = y[order[i] + k * ny];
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
    best_ = R_PosInf;
    skip_above_ = R_PosInf;
    std::fill(offset_.begin(), offset_.end(), 0.0);
    visit(0, 0.0);
    return best_;
  }

 private:
  static constexpr R_xlen_t kLeafSize = 8;

  // Points [begin, end) of a leaf, or a split on column dim: the left child holds
  // values up to left_edge in that column, the right child values from right_edge.
  struct Node {
    R_xlen_t begin, end;
    R_xlen_t left, right;  // -1 for a leaf
    R_xlen_t dim;
    double left_edge, right_edge;
  };

  R_xlen_t build(const double* y, R_xlen_t ny, std::vector<R_xlen_t>& order, R_xlen_t begin,
                 R_xlen_t end, R_xlen_t depth) {
    const R_xlen_t id = R_xlen_t(nodes_.size());
    nodes_.push_back(Node{begin, end, -1, -1, 0, 0.0, 0.0});
    depth_ = std::max(depth_, depth);
    if (end - begin <= kLeafSize) return id;
    // Split the widest column at its median; identical points stay in one leaf.
    R_xlen_t dim = 0;
    double widest = 0.0;
    for (R_xlen_t k = 0; k < p_; ++k) {
      const double* column = y + k * ny;
      double low = column[order[begin]], high = low;
      for (R_xlen_t i = begin + 1; i < end; ++i) {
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
    const auto by_value = [column](R_xlen_t a, R_xlen_t b) { return column[a] < column[b]; };
    const R_xlen_t middle = begin + (end - begin) / 2;
    std::nth_element(order.begin() + begin, order.begin() + middle, order.begin() + end,
                     by_value);
    double left_edge = column[order[begin]];
    for (R_xlen_t i = begin + 1; i < middle; ++i) left_edge = std::max(left_edge, column[order[i]]);
    const double right_edge = column[order[middle]];
    const R_xlen_t left = build(y, ny, order, begin, middle, depth + 1);
    const R_xlen_t right = build(y, ny, order, middle, end, depth + 1);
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
    skip_above_ = best_ <= kLargestSkippable ? best_ * margin_ + slack_ : R_PosInf;
  }

  // bound: lower bound on the squared distance from the query to the node's cell,
  // whose per-column gaps are in offset_.
  void visit(R_xlen_t id, double bound) {
    const Node& node = nodes_[id];
    if (node.left < 0) {
      for (R_xlen_t i = node.begin; i < node.end; ++i) {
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

  static constexpr double kLargestSkippable = std::numeric_limits<double>::max() / 16;

  const R_xlen_t p_;
  std::vector<double> points_;
  std::vector<Node> nodes_;
  R_xlen_t depth_ = 0;
  double margin_ = 1.0, slack_ = 0.0;
  // State of the current query.
  std::vector<double> offset_;
  const double* query_ = nullptr;
  double best_ = R_PosInf, skip_above_ = R_PosInf;
};

// Indices of the rows of the n x p column-major matrix m whose values are all finite.
std::vector<R_xlen_t> finite_rows(const double* m, R_xlen_t n, R_xlen_t p) {
  std::vector<unsigned char> finite(static_cast<size_t>(n), 1);
  for (R_xlen_t k = 0; k < p; ++k) {
    const double* column = m + k * n;
    for (R_xlen_t r = 0; r < n; ++r) finite[r] &= std::isfinite(column[r]);
  }
  std::vector<R_xlen_t> rows;
  for (R_xlen_t r = 0; r < n; ++r) {
    if (finite[r]) rows.push_back(r);
  }
  return rows;
}

// The index pays for its construction when there are enough queries and
// candidates, and prunes well only in few dimensions.
bool use_index(R_xlen_t n_queries, R_xlen_t ny, R_xlen_t p) {
  return p <= kIndexMaxColumns && ny >= kIndexMinCandidates && n_queries >= kIndexMinQueries;
}

}  // namespace

Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  if (nx == 0) return Rcpp::NumericVector(0);
  Rcpp::NumericVector result(nx, NA_REAL);
  if (ny == 0 || p == 0) return result;

  const std::vector<R_xlen_t> rows = finite_rows(x.begin(), nx, p);
  std::vector<double> best(rows.size(), R_PosInf);
  if (use_index(R_xlen_t(rows.size()), ny, p)) {
    NearestIndex index(y.begin(), ny, p, finite_rows(y.begin(), ny, p));
    std::vector<double> query(static_cast<size_t>(p));
    for (size_t q = 0; q < rows.size(); ++q) {
      for (R_xlen_t k = 0; k < p; ++k) query[k] = x[rows[q] + k * nx];
      best[q] = index.nearest_squared(query.data());
    }
  } else {
    scan_nearest(x.begin(), nx, rows.data(), R_xlen_t(rows.size()), y.begin(), ny, p,
                 best.data());
  }
  for (size_t q = 0; q < rows.size(); ++q) {
    if (best[q] < R_PosInf) result[rows[q]] = std::sqrt(best[q]);
  }
  return result;
}

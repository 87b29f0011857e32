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
#include <cstring>

// The helpers of a kernel are inlined into each of its clones, so that they are
// compiled for the clone's instruction set.
#if defined(__GNUC__)
#define KERNEL_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_INLINE inline
#endif

namespace {

// ---- Blocked scan -------------------------------------------------------------

// A tile of rows of x meets a tile of consecutive candidates: their squared sums
// stay in vector registers while the columns are walked once. The lanes do the
// same IEEE operations as a scalar loop, so every sum keeps its column order.
typedef double Lanes __attribute__((vector_size(32)));
typedef long long Mask __attribute__((vector_size(32)));
constexpr int kLanes = 4;
constexpr int kTileRows = 4;
constexpr int kTileVectors = 2;
constexpr int kTileCandidates = kLanes * kTileVectors;
// Columns added between two tests of whether the whole tile can be given up.
constexpr R_xlen_t kCheckEvery = 8;
// Candidates whose columns stay in cache while every tile of x passes over them.
constexpr R_xlen_t kBlockBytes = 128 * 1024;

KERNEL_INLINE void load_lanes(Lanes& lanes, const double* from) {
  std::memcpy(&lanes, from, sizeof lanes);
}

// Partial sums never decrease (every term is non-negative or NaN), so a tile
// whose partial sums have all reached their row's best can change no best.
KERNEL_INLINE bool tile_given_up(const Lanes (&sum)[kTileRows][kTileVectors],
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
KERNEL_INLINE void scan_tile(const double* xt, const double* y, R_xlen_t ny, R_xlen_t p,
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

// One candidate against each row of the tile, given up at its first partial
// sum that reaches the row's best.
KERNEL_INLINE void scan_candidate(const double* xt, const double* y, R_xlen_t ny,
                                  R_xlen_t p, double* best) {
  for (int r = 0; r < kTileRows; ++r) {
    double sum = 0.0;
    R_xlen_t k = 0;
    for (; k < p && sum < best[r]; ++k) {
      const double d = xt[k * kTileRows + r] - y[k * ny];
      sum += d * d;
    }
    if (k == p && sum < best[r]) best[r] = sum;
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

}  // namespace

Rcpp::NumericVector euc_dist_min(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y) {
  const R_xlen_t nx = x.nrow(), ny = y.nrow(), p = x.ncol();
  nivalto::check_same_columns(x, y);
  if (nx == 0) return Rcpp::NumericVector(0);
  Rcpp::NumericVector result(nx, NA_REAL);
  if (ny == 0 || p == 0) return result;

  const std::vector<R_xlen_t> rows = finite_rows(x.begin(), nx, p);
  std::vector<double> best(rows.size(), R_PosInf);
  scan_nearest(x.begin(), nx, rows.data(), R_xlen_t(rows.size()), y.begin(), ny, p,
               best.data());
  for (size_t q = 0; q < rows.size(); ++q) {
    if (best[q] < R_PosInf) result[rows[q]] = std::sqrt(best[q]);
  }
  return result;
}

// Whitening for the Mahalanobis nearest-row search: a Cholesky factor L of the
// symmetric part S of the inverse, so that ||L'(a - b)||^2 approximates the
// quadratic form of a - b, and the rounding margins that turn a whitened
// squared distance into a proof that a candidate cannot win.
//
// Numerical contract. IEEE binary64, round to nearest, gradual underflow;
// u = 2^-53, gamma_n = n u / (1 - n u), eta = 2^-1074 bounds the absolute error
// that underflow adds to one product (sums and differences that underflow are
// exact). A is the inverse as given, S = (A + A') / 2 and d the difference
// x - y as the exact form computes it (one rounding per value).
//
// 1. The exact form Q, summed as sum_k d_k (sum_l d_l A[l,k]), satisfies
//    |Q - d'Ad| <= gamma_2p |d|'|A||d| + tau, tau = 2 p eta (p max|d_k| + 1),
//    and d'Ad = d'Sd =: T in exact arithmetic, whatever the asymmetry of A.
//    With lambda <= lambda_min(S): |d|'|A||d| <= ||A||_F ||d||^2 <= ||A||_F T / lambda,
//    so Q >= (1 - c) T - tau with c = gamma_2p ||A||_F / lambda.
// 2. lambda: if the Cholesky factorisation of H = fl(S^ - mu I) completes, then
//    H + dH = L_mu L_mu' >= 0 with |dH| <= gamma_{p+1} |L_mu||L_mu'| (the
//    componentwise analysis of the recurrences, which only needs them to run
//    to completion), so lambda_min(S) >= mu - ||dH|| - ||H - (S^ - mu I)|| - ||S^ - S||.
// 3. The factor L of S^ = fl(S) satisfies LL' = S + E with
//    ||E|| <= e = 2u ||S^||_F + gamma_{p+1} ||L||_F^2 (+ underflow terms), so for
//    v = L'd: ||v||^2 = T + d'Ed <= T (1 + e / lambda).
// 4. Whitened rows z = fl(L' fl(row - centre)) are within r(row) =
//    gamma_{p+3} ||L||_F ||row - centre|| (+ underflow) of L'(row - centre),
//    and L'(x - y) is within 2u ||L||_F ||d|| of L'd. Hence
//    ||z_x - z_y|| <= kappa sqrt(T) + r(x) + r(y),
//    kappa = sqrt(1 + e / lambda) + 2u ||L||_F / sqrt(lambda).
// 5. A computed squared distance G between z_x and z_y, or a lower bound on it
//    built from at most m rounded nonnegative terms (the scan of a leaf, or
//    the incremental distance to a cell of the tree), has
//    G <= (1 + gamma_m) ||z_x - z_y||^2 + beta.
// Therefore G > theta(best) = (1 + gamma_m) (kappa sqrt((best + tau) / (1 - c))
// + r(x) + r_y)^2 + beta, with r_y the largest r over the candidates, gives
// T > (best + tau) / (1 - c), so Q > best: the candidate cannot win, nor tie.
// Every constant is rounded up by a relative 2^-30 (kSlack), far more than the
// few roundings that evaluating the bounds themselves commits for p <= 256.
// The analysis needs no overflow: the data's range must keep every product of
// the form and of the whitening far below it (kMaxForm, kMaxWhitened).
//
// Rows with an infinite value need no search: when every A[k,k] > 0, a form
// with an infinite difference d_k (or a NaN one, from Inf - Inf) is +Inf or
// NaN, which never wins. The term d_k A[k,k] leaves s_k infinite with the
// sign of d_k, or NaN, so d_k s_k is +Inf or NaN, and a running sum that has
// taken in +Inf or NaN ends as +Inf or NaN.
#ifndef NIVALTO_WHITENING_H
#define NIVALTO_WHITENING_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "common.h"

namespace nivalto {
namespace whitening {

constexpr double kUnit = 0x1p-53;
constexpr double kUnderflow = 0x1p-1074;
constexpr double kSlack = 0x1p-30;
// Beyond these the bounds are not worth proving: the exact scan answers.
constexpr Index kMaxColumns = 256;
constexpr double kMaxMargin = 1.0 / 16;
// Keeps every product and sum of the exact form and the whitened rows far from
// overflow, which the analysis above excludes.
constexpr double kMaxForm = 0x1p900;
constexpr double kMaxWhitened = 0x1p400;
// Depth of a tree cell's incremental distance, at most (the tree is balanced).
constexpr Index kMaxDepth = 128;

inline double gamma(double n) { return n * kUnit / (1 - n * kUnit); }
inline double up(double value) { return value * (1 + kSlack); }

// Lower triangular L (column-major, p x p) with LL' = m up to rounding; false
// unless every pivot is positive and every entry finite.
inline bool cholesky(const std::vector<double>& m, Index p, std::vector<double>& factor) {
  factor.assign(static_cast<std::size_t>(p * p), 0.0);
  for (Index j = 0; j < p; ++j) {
    double pivot = m[j + j * p];
    for (Index k = 0; k < j; ++k) pivot -= factor[j + k * p] * factor[j + k * p];
    if (!(pivot > 0) || !std::isfinite(pivot)) return false;
    const double diagonal = std::sqrt(pivot);
    factor[j + j * p] = diagonal;
    for (Index i = j + 1; i < p; ++i) {
      double s = m[i + j * p];
      for (Index k = 0; k < j; ++k) s -= factor[i + k * p] * factor[j + k * p];
      const double entry = s / diagonal;
      if (!std::isfinite(entry)) return false;
      factor[i + j * p] = entry;
    }
  }
  return true;
}

inline double largest_magnitude(const std::vector<double>& m) {
  double largest = 0;
  for (const double v : m) largest = std::max(largest, std::fabs(v));
  return largest;
}

// Scaled by the largest entry, so that squares neither overflow nor underflow.
inline double frobenius(const std::vector<double>& m) {
  const double largest = largest_magnitude(m);
  if (!(largest > 0)) return largest;
  double sum = 0;
  for (const double v : m) sum += (v / largest) * (v / largest);
  return largest * std::sqrt(sum);
}

// Bound on ||dH|| of step 2 for a completed factor: the rounding of the
// recurrences plus what underflow adds to each of the p^2 entries.
inline double factor_error(const std::vector<double>& factor, Index p) {
  const double norm = frobenius(factor);
  const double underflow = 2.0 * p * (p + 2) * kUnderflow * (1 + largest_magnitude(factor));
  return up(gamma(p + 1) * norm * norm + underflow);
}

// A certified lower bound on the smallest eigenvalue of the exact symmetric
// part (step 2), or 0 when none is found: shifts halve from the smallest
// diagonal entry, an upper bound on that eigenvalue, until a factor completes
// or the shift falls below `floor`, where the bound would be of no use.
inline double smallest_eigenvalue_bound(const std::vector<double>& symmetric, Index p,
                                        double symmetric_error, double floor) {
  double smallest_diagonal = kInfinity;
  for (Index k = 0; k < p; ++k)
    smallest_diagonal = std::min(smallest_diagonal, symmetric[k + k * p]);
  std::vector<double> shifted(symmetric), factor;
  double shift = smallest_diagonal;
  while (shift > floor) {
    shift /= 2;
    double shift_error = 0;
    for (Index k = 0; k < p; ++k) {
      shifted[k + k * p] = symmetric[k + k * p] - shift;
      shift_error = std::max(shift_error, std::fabs(shifted[k + k * p]));
    }
    if (cholesky(shifted, p, factor)) {
      const double bound =
          shift - up(kUnit * shift_error + factor_error(factor, p) + symmetric_error);
      return bound > 0 ? bound * (1 - kSlack) : 0.0;
    }
  }
  return 0.0;
}

}  // namespace whitening

// The factor and the margins of the numerical contract above, for one inverse
// and one range of the data.
struct Whitening {
  Index p = 0;
  std::vector<double> factor;  // L, lower triangular, column-major
  std::vector<double> centre;  // subtracted from every row before whitening
  double form_margin = 0;      // c
  double form_floor = 0;       // tau
  double stretch = 0;          // kappa
  double radius_per_norm = 0;  // r(row) = radius_per_norm ||row - centre|| + radius_floor
  double radius_floor = 0;
  double sum_margin = 0;  // gamma_m for m = p + kMaxDepth + 5
  double sum_floor = 0;   // beta

  // z = fl(L' fl(row - centre)); `shifted` receives fl(row - centre). Returns
  // r(row).
  NIVALTO_INLINE double whiten(const double* row, double* shifted, double* z) const {
    double norm = 0;
    for (Index k = 0; k < p; ++k) {
      shifted[k] = row[k] - centre[k];
      norm += shifted[k] * shifted[k];
    }
    for (Index i = 0; i < p; ++i) {
      double s = 0;
      for (Index k = i; k < p; ++k) s += factor[k + i * p] * shifted[k];
      z[i] = s;
    }
    return whitening::up(radius_per_norm * std::sqrt(norm) + radius_floor);
  }

  // theta: a computed squared whitened distance above it proves the candidate's
  // exact form exceeds `best`. `radius` is r(x) + r_y.
  double threshold(double best, double radius) const {
    if (!(best < kInfinity)) return kInfinity;
    const double target = std::max(best + form_floor, 0.0) / (1 - form_margin);
    const double reach = stretch * std::sqrt(target) + radius;
    return whitening::up(whitening::up((1 + sum_margin) * reach * reach) + sum_floor);
  }
};

// Prepares `w` for the p x p `inverse` and data whose finite values lie in
// [low[k], high[k]] in column k. False when the bounds cannot be proven useful:
// a non-finite entry, a symmetric part that is not safely positive definite,
// margins too wide, or data so large that a form could overflow.
inline bool prepare_whitening(const double* inverse, Index p, const double* low, const double* high,
                              Whitening& w) {
  namespace wh = whitening;
  if (p <= 0 || p > wh::kMaxColumns) return false;
  const std::size_t cells = static_cast<std::size_t>(p * p);
  std::vector<double> symmetric(cells);
  const std::vector<double> given(inverse, inverse + cells);
  for (Index k = 0; k < p; ++k) {
    for (Index l = 0; l < p; ++l) {
      const double a = inverse[l + k * p];
      if (!std::isfinite(a)) return false;
      symmetric[l + k * p] = 0.5 * a + 0.5 * inverse[k + l * p];
    }
    // A positive diagonal is what makes every form with an infinite value
    // +Inf or NaN, so that such rows can be left out of the search.
    if (!(inverse[k + k * p] > 0)) return false;
  }
  const double inverse_norm = wh::up(wh::frobenius(given));
  const double inverse_largest = wh::largest_magnitude(given);
  // ||S^ - S||: one rounding per entry, and halving may underflow.
  const double symmetric_error =
      wh::up(2 * wh::kUnit * wh::frobenius(symmetric) + 2.0 * p * wh::kUnderflow);
  if (!wh::cholesky(symmetric, p, w.factor)) return false;
  const double lambda = wh::smallest_eigenvalue_bound(
      symmetric, p, symmetric_error, wh::gamma(2.0 * p) * inverse_norm / wh::kMaxMargin);
  if (!(lambda > 0)) return false;

  double spread = 0, offset = 0;
  w.p = p;
  w.centre.assign(static_cast<std::size_t>(p), 0.0);
  for (Index k = 0; k < p; ++k) {
    w.centre[k] = 0.5 * low[k] + 0.5 * high[k];
    spread = std::max(spread, high[k] - low[k]);
    offset = std::max({offset, high[k] - w.centre[k], w.centre[k] - low[k]});
  }
  const double factor_norm = wh::up(wh::frobenius(w.factor));
  const double factor_largest = wh::largest_magnitude(w.factor);
  const double columns = static_cast<double>(p);
  if (!(columns * columns * spread * spread * inverse_largest <= wh::kMaxForm)) return false;
  if (!(columns * factor_largest * offset <= wh::kMaxWhitened)) return false;

  const double factor_error = wh::factor_error(w.factor, p) + symmetric_error;
  w.form_margin = wh::up(wh::gamma(2 * columns) * inverse_norm / lambda);
  w.form_floor = wh::up(2 * columns * wh::kUnderflow * (columns * spread + 1));
  w.stretch = wh::up(std::sqrt(1 + factor_error / lambda) +
                     2 * wh::kUnit * factor_norm / std::sqrt(lambda));
  w.radius_per_norm = wh::up(wh::gamma(columns + 3) * factor_norm);
  w.radius_floor = wh::up(2 * columns * columns * wh::kUnderflow);
  w.sum_margin = wh::up(wh::gamma(columns + wh::kMaxDepth + 5));
  w.sum_floor = wh::up(4 * (columns + wh::kMaxDepth) * wh::kUnderflow);
  return w.form_margin <= wh::kMaxMargin && factor_error / lambda <= wh::kMaxMargin &&
         std::isfinite(w.stretch);
}

}  // namespace nivalto

#endif

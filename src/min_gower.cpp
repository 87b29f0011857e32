// Gower similarity of each row of data2 to its closest row of data1.
//
// The columns are paired by position and encoded once: numeric pairs as
// doubles with the range of data1's column, categorical pairs as integer
// codes of their labels. The search then compares numbers and codes only.
#include "nivalto.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

// Range of the non-missing values of x; 0 when fewer than two are present, so
// a missing value (the first one included) never voids a column's terms.
double range_calc(const Rcpp::NumericVector& x) {
  const R_xlen_t n = x.size();
  R_xlen_t first = 0;
  while (first < n && R_isnancpp(x[first])) ++first;
  double min = first < n ? x[first] : 0.0, max = min;
  R_xlen_t present = first < n ? 1 : 0;
  // Ordered comparisons are false against a NaN, so later missing values pass.
  for (R_xlen_t i = first + 1; i < n; ++i) {
    const double v = x[i];
    if (R_isnancpp(v)) continue;
    ++present;
    if (min > v) min = v;
    if (v > max) max = v;
  }
  return present < 2 ? 0.0 : max - min;
}

namespace {

// The encoded column pairs, numeric ones and categorical ones in column order.
struct EncodedColumns {
  std::vector<Rcpp::NumericVector> num_cols1, num_cols2;
  std::vector<double> num_ranges;
  std::vector<std::vector<int>> cat_codes1, cat_codes2;
};

// Column lengths are checked up front so that no later access can run past a
// column's end, and nothing is converted when a frame does not fit the other.
void check_frames(const Rcpp::DataFrame& data1, const Rcpp::DataFrame& data2) {
  const R_xlen_t p = data1.size();
  if (data2.size() < p) {
    Rcpp::stop("Data frame 'data2' must have at least as many columns as 'data1'.");
  }
  // Only the first p columns are read, so only they must fit.
  const auto columns_fit = [p](const Rcpp::DataFrame& frame) {
    const R_xlen_t n = frame.nrow();
    for (R_xlen_t j = 0; j < p; ++j) {
      if (Rf_xlength(VECTOR_ELT(frame, j)) != n) return false;
    }
    return true;
  };
  if (!columns_fit(data1)) {
    Rcpp::stop("Every column of 'data1' must have as many elements as 'data1' has rows.");
  }
  if (!columns_fit(data2)) {
    Rcpp::stop("Every column of 'data2' must have as many elements as 'data2' has rows.");
  }
}

// Codes 0, 1, 2, ... in order of first appearance over t1 and then t2, the
// labels compared byte for byte; a missing label gets NA_integer_.
void code_labels(const Rcpp::CharacterVector& t1, const Rcpp::CharacterVector& t2,
                 std::vector<int>& codes1, std::vector<int>& codes2) {
  // The keys point into the CHARSXPs, which t1 and t2 keep alive.
  std::unordered_map<std::string_view, int> code_of;
  const auto code_column = [&code_of](const Rcpp::CharacterVector& labels) {
    std::vector<int> codes(static_cast<size_t>(labels.size()), NA_INTEGER);
    for (R_xlen_t i = 0; i < labels.size(); ++i) {
      const SEXP label = STRING_ELT(labels, i);
      if (label == NA_STRING) continue;
      const std::string_view key(CHAR(label), static_cast<size_t>(LENGTH(label)));
      const int next = static_cast<int>(code_of.size());
      codes[i] = code_of.emplace(key, next).first->second;
    }
    return codes;
  };
  codes1 = code_column(t1);
  codes2 = code_column(t2);
}

// Kinds are decided by data1's column alone; data2's column is converted to
// the same kind, so a factor there gives its level indices to a numeric pair.
EncodedColumns encode_columns(const Rcpp::DataFrame& data1, const Rcpp::DataFrame& data2) {
  EncodedColumns enc;
  const R_xlen_t p = data1.size();
  for (R_xlen_t j = 0; j < p; ++j) {
    const SEXP col1 = data1[j];
    const SEXP col2 = data2[j];
    if (Rf_isNumeric(col1)) {
      const Rcpp::NumericVector num1(col1);
      const Rcpp::NumericVector num2(col2);
      enc.num_cols1.push_back(num1);
      enc.num_cols2.push_back(num2);
      enc.num_ranges.push_back(range_calc(num1));
    } else {
      const Rcpp::CharacterVector text1(col1);
      const Rcpp::CharacterVector text2(col2);
      enc.cat_codes1.emplace_back();
      enc.cat_codes2.emplace_back();
      code_labels(text1, text2, enc.cat_codes1.back(), enc.cat_codes2.back());
    }
  }
  return enc;
}

// One frame's columns as the search reads them: numeric columns first, then
// the category codes as doubles with NaN for a missing label, so that every
// column is tested for a missing value the same way.
struct SearchColumns {
  std::vector<const double*> columns;
  std::vector<std::vector<double>> code_storage;
};

SearchColumns search_columns(const std::vector<Rcpp::NumericVector>& numeric,
                             const std::vector<std::vector<int>>& codes) {
  SearchColumns out;
  for (const Rcpp::NumericVector& column : numeric) out.columns.push_back(column.begin());
  for (const std::vector<int>& column : codes) {
    std::vector<double> as_double(column.size());
    for (size_t r = 0; r < column.size(); ++r) {
      as_double[r] = column[r] == NA_INTEGER ? R_NaN : static_cast<double>(column[r]);
    }
    out.code_storage.push_back(std::move(as_double));  // the buffer moves, not the data
    out.columns.push_back(out.code_storage.back().data());
  }
  return out;
}

// Rows of data1 handled together: their sums, counts and best similarities
// stay in L1 while each column is read contiguously.
constexpr R_xlen_t kBlock = 256;

// x where keep holds, +0.0 elsewhere, chosen on the bits: selecting the
// quotient itself lets the compiler move the division under a branch, which
// keeps the row loop scalar.
inline double keep_if(bool keep, double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= keep ? ~std::uint64_t{0} : std::uint64_t{0};
  std::memcpy(&x, &bits, sizeof bits);
  return x;
}

// A row missing in the column adds +0.0 to its sum and count instead of being
// skipped: a sum of non-negative terms is never -0.0, so adding +0.0 leaves it
// unchanged, and the row loop needs no branch.
template <class Rows>
inline void add_numeric_terms(const double* column, Rows rows, double b, double range,
                              double* sum, double* count) {
  if (range == 0) {  // every term is 0: only the count grows
    for (R_xlen_t r = 0; r < rows; ++r) count[r] += std::isnan(column[r]) ? 0.0 : 1.0;
    return;
  }
  for (R_xlen_t r = 0; r < rows; ++r) {
    const double a = column[r];
    const bool usable = !std::isnan(a);
    sum[r] += keep_if(usable, std::fabs(a - b) / range);
    count[r] += usable ? 1.0 : 0.0;
  }
}

template <class Rows>
inline void add_category_terms(const double* codes, Rows rows, double v, double* sum,
                               double* count) {
  for (R_xlen_t r = 0; r < rows; ++r) {
    const double u = codes[r];
    const double usable = std::isnan(u) ? 0.0 : 1.0;
    sum[r] += u != v ? usable : 0.0;  // 1 for differing labels, 0 for equal ones
    count[r] += usable;
  }
}

// Each lane keeps the best similarity of the rows it has seen; the maximum of
// a set does not depend on the order in which it is taken. A row with no
// usable column has 0 / 0, a NaN, which never compares greater.
template <class Rows>
inline void keep_best(const double* sum, const double* count, Rows rows, double* best) {
  for (R_xlen_t r = 0; r < rows; ++r) {
    const double similarity = 1.0 - sum[r] / count[r];
    best[r] = similarity > best[r] ? similarity : best[r];
  }
}

template <class Rows>
NIVALTO_INLINE void block_similarities(const double* const* columns1, R_xlen_t first,
                                          Rows rows, const double* const* columns2,
                                          R_xlen_t i, R_xlen_t n_num, R_xlen_t n_cat,
                                          const double* ranges, double* best) {
  double sum[kBlock], count[kBlock];
  for (R_xlen_t r = 0; r < rows; ++r) sum[r] = count[r] = 0.0;
  for (R_xlen_t c = 0; c < n_num; ++c) {
    const double b = columns2[c][i];
    if (std::isnan(b)) continue;  // the column is left out of every pair with this row
    add_numeric_terms(columns1[c] + first, rows, b, ranges[c], sum, count);
  }
  for (R_xlen_t c = n_num; c < n_num + n_cat; ++c) {
    const double v = columns2[c][i];
    if (std::isnan(v)) continue;
    add_category_terms(columns1[c] + first, rows, v, sum, count);
  }
  keep_best(sum, count, rows, best);
}

using FullBlock = std::integral_constant<R_xlen_t, kBlock>;

// out[i] = the best Gower similarity of row i of data2 to the n1 rows of
// data1, floored at 0. Every row pair is evaluated: there is no early exit.
NIVALTO_SIMD_CLONES
void closest_similarities(const double* const* columns1, R_xlen_t n1,
                          const double* const* columns2, R_xlen_t n2, R_xlen_t n_num,
                          R_xlen_t n_cat, const double* ranges, double* out) {
  double best[kBlock];
  for (R_xlen_t i = 0; i < n2; ++i) {
    std::fill(best, best + kBlock, -1.0);
    for (R_xlen_t first = 0; first < n1; first += kBlock) {
      const R_xlen_t rows = std::min(kBlock, n1 - first);
      if (rows == kBlock) {
        block_similarities(columns1, first, FullBlock{}, columns2, i, n_num, n_cat, ranges,
                           best);
      } else {
        block_similarities(columns1, first, rows, columns2, i, n_num, n_cat, ranges, best);
      }
    }
    double overall = -1.0;
    for (R_xlen_t r = 0; r < kBlock; ++r) {
      if (best[r] > overall) overall = best[r];
    }
    out[i] = overall < 0 ? 0.0 : overall;
  }
}

}  // namespace

Rcpp::NumericVector min_gower_rcpp(Rcpp::DataFrame data1, Rcpp::DataFrame data2, int k) {
  (void)k;  // accepted for the routine's interface, never read
  check_frames(data1, data2);
  const R_xlen_t n1 = data1.nrow(), n2 = data2.nrow();
  const EncodedColumns enc = encode_columns(data1, data2);
  const SearchColumns search1 = search_columns(enc.num_cols1, enc.cat_codes1);
  const SearchColumns search2 = search_columns(enc.num_cols2, enc.cat_codes2);

  Rcpp::NumericVector result(n2);
  closest_similarities(search1.columns.data(), n1, search2.columns.data(), n2,
                       static_cast<R_xlen_t>(enc.num_ranges.size()),
                       static_cast<R_xlen_t>(enc.cat_codes1.size()), enc.num_ranges.data(),
                       result.begin());
  return result;
}

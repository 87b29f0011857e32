// Gower similarity of each row of data2 to its closest row of data1.
//
// The columns are paired by position and encoded once: numeric pairs as
// doubles with the range of data1's column, categorical pairs as integer
// codes of their labels. The search then compares numbers and codes only.
#include <nivalto/gower.h>

#include <string_view>
#include <vector>

#include "glue.h"

double range_calc(const Rcpp::NumericVector& x) {
  return nivalto::column_range(x.begin(), x.size());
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
    const R_xlen_t n = nivalto::row_count(frame);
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

// Codes in order of first appearance over t1 and then t2, the labels compared
// byte for byte as R stores them; a missing label gets NA_integer_.
void code_labels(const Rcpp::CharacterVector& t1, const Rcpp::CharacterVector& t2,
                 std::vector<int>& codes1, std::vector<int>& codes2) {
  // The views point into the CHARSXPs, which t1 and t2 keep alive.
  nivalto::LabelCoder coder;
  const auto code_column = [&coder](const Rcpp::CharacterVector& labels) {
    std::vector<int> codes(static_cast<std::size_t>(labels.size()), NA_INTEGER);
    for (R_xlen_t i = 0; i < labels.size(); ++i) {
      const SEXP label = STRING_ELT(labels, i);
      if (label == NA_STRING) continue;
      codes[i] = coder.code(std::string_view(CHAR(label), static_cast<std::size_t>(LENGTH(label))));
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
      const Rcpp::NumericVector num1 = nivalto::as_numeric_vector(col1);
      const Rcpp::NumericVector num2 = nivalto::as_numeric_vector(col2);
      enc.num_cols1.push_back(num1);
      enc.num_cols2.push_back(num2);
      enc.num_ranges.push_back(range_calc(num1));
    } else {
      const Rcpp::CharacterVector text1 = nivalto::as_labels(col1, "data1", j);
      const Rcpp::CharacterVector text2 = nivalto::as_labels(col2, "data2", j);
      enc.cat_codes1.emplace_back();
      enc.cat_codes2.emplace_back();
      code_labels(text1, text2, enc.cat_codes1.back(), enc.cat_codes2.back());
    }
  }
  return enc;
}

// One frame's columns as the search reads them: numeric columns first, then
// the category codes as doubles.
struct SearchColumns {
  std::vector<const double*> columns;
  std::vector<std::vector<double>> code_storage;
};

SearchColumns search_columns(const std::vector<Rcpp::NumericVector>& numeric,
                             const std::vector<std::vector<int>>& codes) {
  SearchColumns out;
  for (const Rcpp::NumericVector& column : numeric) out.columns.push_back(column.begin());
  for (const std::vector<int>& column : codes) {
    out.code_storage.push_back(nivalto::codes_as_doubles(column, NA_INTEGER));
    out.columns.push_back(out.code_storage.back().data());  // the buffer moved, not the data
  }
  return out;
}

NIVALTO_SIMD_CLONES
void search(const double* const* columns1, R_xlen_t n1, const double* const* columns2, R_xlen_t n2,
            R_xlen_t n_num, R_xlen_t n_cat, const double* ranges, double* out,
            std::exception_ptr& failure) noexcept {
  try {
    nivalto::closest_similarities(columns1, n1, columns2, n2, n_num, n_cat, ranges, out);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

Rcpp::NumericVector min_gower_rcpp(Rcpp::DataFrame data1, Rcpp::DataFrame data2, int k) {
  (void)k;  // accepted for the routine's interface, never read
  check_frames(data1, data2);
  const R_xlen_t n1 = nivalto::row_count(data1), n2 = nivalto::row_count(data2);
  const EncodedColumns enc = encode_columns(data1, data2);
  const SearchColumns search1 = search_columns(enc.num_cols1, enc.cat_codes1);
  const SearchColumns search2 = search_columns(enc.num_cols2, enc.cat_codes2);

  Rcpp::NumericVector result = nivalto::new_vector(n2, "the similarities", 0);
  std::exception_ptr failure;
  search(search1.columns.data(), n1, search2.columns.data(), n2,
         static_cast<R_xlen_t>(enc.num_ranges.size()), static_cast<R_xlen_t>(enc.cat_codes1.size()),
         enc.num_ranges.data(), result.begin(), failure);
  nivalto::rethrow_caught(failure);
  return result;
}

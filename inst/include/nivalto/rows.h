// Row tests over a column-major matrix: which rows hold a missing value, which
// hold finite values only.
#ifndef NIVALTO_ROWS_H
#define NIVALTO_ROWS_H

#include <vector>

#include "common.h"

namespace nivalto {

// flags[r] is 1 when some value of row r of the n x p column-major matrix m
// passes `test`.
template <class Test>
std::vector<unsigned char> flag_rows(const double* m, Index n, Index p, Test test) {
  std::vector<unsigned char> flags(static_cast<std::size_t>(n), 0);
  for (Index k = 0; k < p; ++k) {
    const double* column = m + k * n;
    for (Index r = 0; r < n; ++r) flags[r] |= test(column[r]) ? 1 : 0;
  }
  return flags;
}

// flags[r] is 1 when row r holds a missing value.
inline std::vector<unsigned char> rows_with_missing(const double* m, Index n, Index p) {
  return flag_rows(m, n, p, [](double v) { return is_missing(v); });
}

// Indices of the rows whose values are all finite, in ascending order.
inline std::vector<Index> finite_rows(const double* m, Index n, Index p) {
  const std::vector<unsigned char> not_finite =
      flag_rows(m, n, p, [](double v) { return !std::isfinite(v); });
  std::vector<Index> rows;
  for (Index r = 0; r < n; ++r) {
    if (!not_finite[r]) rows.push_back(r);
  }
  return rows;
}

}  // namespace nivalto

#endif

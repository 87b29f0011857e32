// Pairwise Mahalanobis distances between the rows of two column-major matrices.
#ifndef NIVALTO_MAHALANOBIS_PAIRWISE_H
#define NIVALTO_MAHALANOBIS_PAIRWISE_H

#include <algorithm>
#include <cmath>

#include "common.h"
#include "quadratic_forms.h"

namespace nivalto {

// Fills the nx x ny column-major `out` with the distances between the rows of
// x (nx x p) and y (ny x p) under the p x p `inverse`: the square root of a
// positive form, 0 for a form that is zero or negative, and for a NaN form
// `missing`, +Inf or `undefined` as DifferenceBlock::nan_form_cell says.
// Blocks of rows of x meet each row of y in turn. p > 0.
NIVALTO_INLINE void mahalanobis_cells(const double* x, Index nx, const double* y, Index ny, Index p,
                                      const double* inverse, double missing, double undefined,
                                      double* out) {
  DifferenceBlock block(p);
  for (Index first = 0; first < nx; first += block.capacity()) {
    const Index rows = std::min(block.capacity(), nx - first);
    for (Index j = 0; j < ny; ++j) {
      block.forms(x, nx, first, rows, y, ny, j, inverse);
      const double* form = block.form();
      double* cell = out + j * nx + first;
      // A negative form comes from rounding or an inverse that is not positive definite.
      for (Index r = 0; r < rows; ++r) cell[r] = form[r] > 0 ? std::sqrt(form[r]) : 0.0;
      for (Index r = 0; r < rows; ++r) {
        if (std::isnan(form[r])) cell[r] = block.nan_form_cell(r, missing, undefined);
      }
    }
  }
}

}  // namespace nivalto

#endif

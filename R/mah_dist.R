#' Pairwise Mahalanobis distances between the rows of two data sets
#'
#' Computes the Mahalanobis distance under the covariance matrix `cov` between
#' every row of `x` and every row of `y`: the square root of
#' \eqn{d^\top \Sigma^{-1} d}{t(d) %*% solve(cov) %*% d} for the difference
#' `d` of the two rows. The inverse comes from R's `solve(cov)` (a `solve` of
#' your own in the workspace is used instead, in one call: see
#' [nivalto-parallel]), and every form is summed in a fixed order, so results
#' are reproducible to the last bit.
#'
#' @param x,y Numeric matrices (integer and logical ones are accepted) with the
#'   same number of columns, or data frames whose columns are all numeric or
#'   logical. 64-bit integers (bit64's `integer64`) are taken as the numbers
#'   they hold, as [euc_dist()] takes them; so is such a `cov`.
#' @param cov The covariance matrix: square, with one row and column per
#'   column of `x`. It is not checked for symmetry or positive definiteness.
#' @return A numeric matrix with one row per row of `x` and one column per row
#'   of `y`, named after their row names. A cell is `NA` when a difference of
#'   the two rows is missing (either value `NA` or `NaN`, or the same infinity
#'   in both), `Inf` when an infinite difference puts the rows infinitely far
#'   apart, `NaN` when the form is undefined although every difference is
#'   finite (an inverse with non-finite entries, or products that overflow in
#'   opposite directions), and 0 when the form comes out negative (a `cov`
#'   that is not positive definite). When either input has no rows or no columns the result
#'   is a matrix of zeros without names and `solve` is not called.
#' @details A long call on about 35 columns or more, or one on a future
#'   plan with several workers, is evaluated in chunks of rows of `x` (on the
#'   workers, if any), with the same result: see [nivalto-parallel]. With a `solve` other than R's
#'   visible from the global environment it is made in one call, which cannot
#'   be interrupted and reports no progress.
#' @seealso `mah_dist_min()` for the distance to the nearest row only,
#'   [stats::mahalanobis()] for the distances to one centre.
#' @examples
#' s <- cov(iris[, 1:4])
#' mah_dist(iris[1:3, 1:4], iris[51:54, 1:4], s)
#'
#' # with the identity as cov these are Euclidean distances
#' mah_dist(iris[1:2, 1:4], iris[3:4, 1:4], diag(4))
#' @export
mah_dist <- function(x, y, cov) {
  call <- sys.call()
  x <- as_numeric_input(x, "x", call)
  y <- as_numeric_input(y, "y", call)
  cov <- as_numeric_input(cov, "cov", call)
  check_mahalanobis_shapes(x, y, cov, call)
  naming_solve(reporting_memory(
    by_row_chunks("_nivalto_mah_dist", x, y, cov),
    function() pairwise_scratch(x, y), call
  ), call)
}

#' Mahalanobis distance from each row to its nearest row of another data set
#'
#' For each row of `x`, the smallest Mahalanobis distance under `cov` to a row
#' of `y`, with the same arithmetic as `mah_dist()`: for the pairs both
#' compute, the two agree to the last bit.
#'
#' Rows of `y` holding a missing value are never candidates, and candidates
#' whose form is `NaN` or infinite are passed over. The nearest form is taken
#' before the square root, so a negative form (a `cov` that is not positive
#' definite) makes the distance 0.
#'
#' When the symmetric part of the inverse is safely positive definite, the rows
#' of `y` are whitened and searched with a kd-tree, and a row is passed over
#' only when a rounding-safe bound proves that its form cannot be the nearest;
#' every other form is computed exactly as `mah_dist()` computes it, so the
#' result is the same as comparing every pair, to the last bit.
#'
#' @inheritParams mah_dist
#' @return A numeric vector with one element per row of `x`, without names.
#'   An element is `NA` when its row of `x` holds a missing value or no row of
#'   `y` is at a finite distance; it is `NA` for every row when `y` has no rows
#'   or the data no columns. `solve` is only called when there is something to
#'   compute.
#' @details A long call, or one on a future plan with several workers, is
#'   evaluated in chunks of rows of `x` (on the workers, if any), with the
#'   same result: see [nivalto-parallel]. With a `solve` other than R's
#'   visible from the global environment it is made in one call, which cannot
#'   be interrupted and reports no progress.
#' @seealso `mah_dist()` for the full matrix of distances.
#' @examples
#' s <- cov(iris[, 1:4])
#' setosa <- iris[iris$Species == "setosa", 1:4]
#' others <- iris[iris$Species != "setosa", 1:4]
#' # how far each setosa flower lies from the closest of the other species
#' summary(mah_dist_min(setosa, others, s))
#' @export
mah_dist_min <- function(x, y, cov) {
  call <- sys.call()
  x <- as_numeric_input(x, "x", call)
  y <- as_numeric_input(y, "y", call)
  cov <- as_numeric_input(cov, "cov", call)
  check_mahalanobis_shapes(x, y, cov, call)
  naming_solve(reporting_memory(
    by_row_chunks("_nivalto_mah_dist_min", x, y, cov),
    function() nearest_scratch(x, y, "mahalanobis"), call
  ), call)
}

# The arguments are checked before the routine runs, so a conversion error
# from it can only be about the value of solve (a user's own, since base's
# returns a matrix): say so, keeping the routine's words.
naming_solve <- function(expr, call) {
  named <- function(e) {
    abort(
      paste(
        "The value returned by 'solve' cannot be used as the inverse of 'cov':",
        conditionMessage(e)
      ),
      "nivalto_error_solve", call,
      parent = e
    )
  }
  tryCatch(expr, `Rcpp::not_compatible` = named, `Rcpp::not_a_matrix` = named)
}

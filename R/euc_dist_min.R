#' Euclidean distance from each row to its nearest row of another data set
#'
#' For every row of `x`, finds the row of `y` closest to it and returns the
#' Euclidean distance between the two (the distance to closest record). Each
#' squared distance is the sum of squared differences taken over the columns
#' in order, with no scaling, and the result is the square root of the
#' smallest one, so it is reproducible to the last bit and equal to the
#' smallest finite value in the matching row of `euc_dist(x, y)`.
#'
#' @inheritParams euc_dist
#' @return A numeric vector without names, with one element per row of `x`:
#'   the distance to its nearest row of `y`. Rows of `y` holding a missing
#'   value (`NA` or `NaN`) are never the nearest. An element is `NA` when its
#'   row of `x` holds a missing value, when no row of `y` is at a finite
#'   distance from it, or when `y` has no rows or the data have no columns;
#'   the result never holds `Inf` or `NaN`.
#' @seealso `euc_dist()` for the full matrix of distances.
#' @details A long call, or one on a future plan with several workers, is
#'   evaluated in chunks of rows of `x` (on the workers, if any) or, on one
#'   core and finite data, in slabs of `x` and `y` along one column, with the
#'   same result; a long call can so be interrupted and report progress: see
#'   [nivalto-parallel].
#' @examples
#' # how close each versicolor flower is to the nearest setosa one
#' versicolor <- as.matrix(iris[iris$Species == "versicolor", 1:4])
#' setosa <- as.matrix(iris[iris$Species == "setosa", 1:4])
#' summary(euc_dist_min(versicolor, setosa))
#'
#' # data frames of numeric columns are accepted as they are
#' euc_dist_min(mtcars[1:3, ], mtcars[4:32, ])
#' @export
euc_dist_min <- function(x, y) {
  call <- sys.call()
  x <- as_numeric_input(x, "x", call)
  y <- as_numeric_input(y, "y", call)
  check_same_columns(x, y, call)
  reporting_memory(
    by_row_chunks("_nivalto_euc_dist_min", x, y),
    function() nearest_scratch(x, y, "euclidean"), call
  )
}

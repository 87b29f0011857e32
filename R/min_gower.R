#' Gower similarity of each record to its closest record in another data set
#'
#' For every row of `data2`, finds the row of `data1` at the smallest Gower
#' distance and reports one minus that distance, floored at 0. Columns are
#' paired by position, not by name. A column that is numeric or logical in
#' `data1` contributes the absolute difference divided by the range of
#' `data1`'s column, taken over its non-missing values (a term of 0 when that
#' range is 0). Any other column (character, factor, ...) is compared as text
#' and contributes 0 when the labels are equal and 1 otherwise. The distance of
#' two rows is the mean of the terms of the columns that are not missing on
#' either side.
#'
#' @param data1 A data frame (or an object that [as.data.frame()] accepts)
#'   holding the reference records, for instance the real data.
#' @param data2 A data frame with at least the columns of `data1`, in the same
#'   order, for instance released or synthetic records. Extra columns are
#'   ignored.
#' @return A numeric vector with one element per row of `data2`, between 0 and
#'   1. A value of 1 means that some row of `data1` agrees with that row on
#'   every column usable for the pair; values near 0 mean that nothing in
#'   `data1` comes close. A row with no usable column against any row of
#'   `data1`, and every row when `data1` has no rows, gets 0. Numbers of
#'   `data2` outside the range of `data1`'s column can make a similarity
#'   negative; it is then reported as 0.
#' @details A long call, or one on a future plan with several workers, is
#'   evaluated in chunks of rows of `data2` (on the workers, if any), with the
#'   same result; a long call can so be interrupted and report progress: see
#'   [nivalto-parallel].
#' @examples
#' real <- iris[1:100, ]
#' released <- iris[c(3, 120, 150), ]
#' min_gower(real, released)
#'
#' # a record that also occurs in data1 scores 1
#' min_gower(mtcars, mtcars[1:3, ])
#' @export
min_gower <- function(data1, data2) {
  call <- sys.call()
  check_gower_input(data1, data2, call)
  reporting_memory(
    by_row_chunks("_nivalto_min_gower_rcpp", data1, data2, 1L, split = 2L),
    function() gower_scratch(data1, data2), call
  )
}

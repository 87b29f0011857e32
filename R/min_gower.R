#' Gower similarity of each record to its closest record in another data set
#'
#' For every row of `data2`, finds the row of `data1` at the smallest Gower
#' distance and reports one minus that distance, floored at 0. Columns are
#' paired by position, not by name. A column that holds numbers in `data1`
#' (see below) contributes the absolute difference divided by the range of
#' `data1`'s column, taken over its non-missing values (a term of 0 when that
#' range is 0). Any other column (character, factor, ...) is compared as text
#' and contributes 0 when the labels are equal and 1 otherwise. The distance of
#' two rows is the mean of the terms of the columns that are not missing on
#' either side.
#'
#' @section Columns compared as numbers:
#' - Numeric and logical vectors (`TRUE` is 1), as they are; opposite one, a
#'   factor in `data2` gives its level numbers.
#' - 64-bit integers (bit64's `integer64`), as the numbers they hold: exact
#'   up to 2^53 in magnitude, the nearest double beyond, with a warning of
#'   class `nivalto_warning_precision`. Opposite text in `data1` they are
#'   compared as text, written in decimal.
#' - Dates and date-times (`Date`, `POSIXct`, `POSIXlt`), as seconds since
#'   1970-01-01 UTC, a `Date` standing for its midnight UTC: a `Date` and a
#'   `POSIXct` of that instant are equal. They are compared only with dates
#'   and date-times.
#' - Durations (`difftime`, and classes built on it), as seconds whatever
#'   their units: 1 day equals 24 hours. They are compared only with
#'   durations.
#' - Numbers under any other class (and `I()` only marks a column), as the
#'   numbers they hold, but only opposite a column of the same class and
#'   attributes: their scale may lie in an attribute.
#'
#' A pair of columns that these rules do not allow (a date opposite a number
#' or a text, a duration opposite a date, a plain number opposite a date or a
#' duration, numbers under different classes) is refused with an error of
#' class `nivalto_error_columns` that names the column and the conversion to
#' make. Dates, times and durations are compared only when both data sets
#' are data frames. The values are converted as [dcr()] converts them.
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
  frames <- gower_input(data1, data2, call)
  data1 <- frames[[1L]]
  data2 <- frames[[2L]]
  reporting_memory(
    by_row_chunks("_nivalto_min_gower_rcpp", data1, data2, 1L, split = 2L),
    function() gower_scratch(data1, data2), call
  )
}

# The frames as the routine is to compare them. It compares a pair of columns
# as numbers when data1's holds numbers, whatever they stand for, so those
# whose numbers need a unit or a decoding are converted here, as dcr()
# converts them: integer64 to its values, dates and date-times to seconds
# since 1970-01-01 UTC (a Date at its midnight), durations to seconds. Such a
# column is compared only with one of its own kind, and numbers under another
# class only with the same class and attributes, since their scale is not
# known; any other pair is refused, naming the column and the conversion.
gower_input <- function(data1, data2, call) {
  check_gower_input(data1, data2, call)
  if (!is.data.frame(data1) || !is.data.frame(data2)) {
    return(list(gower_unpaired(data1, "data1", call), gower_unpaired(data2, "data2", call)))
  }
  for (i in seq_along(data1)) {
    label2 <- column_label(data2, i)
    pair <- gower_pair(data1[[i]], data2[[i]], sprintf("Column %d", i), label2, call)
    if (is.null(pair)) next
    if (!identical(class(data1), "data.frame")) data1 <- as.data.frame(data1)
    if (!identical(class(data2), "data.frame")) data2 <- as.data.frame(data2)
    data1[[i]] <- pair[[1L]]
    data2[[i]] <- pair[[2L]]
  }
  check_gower_pairs(data1, data2, call)
  list(data1, data2)
}

# How a column is compared: "plain" numbers and logicals (integer64 too),
# "time" (Date, POSIXct, POSIXlt), "duration" (difftime), "classed" (numbers
# under another class) or "labels" (text, factors, and what the routine
# compares as text). I() only marks a column.
gower_kind <- function(col) {
  if (is_integer64(col)) {
    return("plain")
  }
  if (inherits(col, c("Date", "POSIXt"))) {
    return("time")
  }
  if (inherits(col, "difftime")) {
    return("duration")
  }
  if (is.factor(col) || !typeof(col) %in% c("logical", "integer", "double")) {
    return("labels")
  }
  if (length(setdiff(oldClass(col), "AsIs"))) "classed" else "plain"
}

# The pair of columns `col1` (of data1) and `col2` (of data2), labelled
# "Column 'x'" or "Column 3", in the form compared, or NULL when the routine
# takes both as they are.
gower_pair <- function(col1, col2, label1, label2, call) {
  label1 <- paste(label1, "of 'data1'")
  label2 <- paste(label2, "of 'data2'")
  kind1 <- gower_kind(col1)
  kind2 <- gower_kind(col2)
  if (kind1 == "labels") {
    # as text, as the routine would write them if it knew their values (a
    # POSIXlt, a list of fields, as the POSIXct it stands for)
    if (is_integer64(col2)) {
      return(list(col1, integer64_as_text(col2, label2, call)))
    }
    if (inherits(col2, "POSIXlt")) {
      return(list(col1, as.POSIXct(col2)))
    }
    return(NULL)
  }
  same <- switch(kind1,
    plain = kind2 %in% c("plain", "labels"),
    classed = kind2 == "classed" && identical(bare_attributes(col1), bare_attributes(col2)),
    kind2 == kind1
  )
  if (!same) refuse_gower_pair(col1, col2, kind1, label1, label2, call)
  if (kind1 == "classed") {
    return(list(as.vector(unclass(col1)), as.vector(unclass(col2))))
  }
  converted <- function(col, label) {
    if (gower_kind(col) %in% c("time", "duration") || is_integer64(col)) {
      as_compared_numbers(col, label, call)
    } else {
      col
    }
  }
  if (!is_integer64(col1) && !is_integer64(col2) && kind1 == "plain") {
    return(NULL)
  }
  list(converted(col1, label1), converted(col2, label2))
}

# A column's attributes but its names.
bare_attributes <- function(col) {
  kept <- attributes(col)
  kept[setdiff(names(kept), "names")]
}

refuse_gower_pair <- function(col1, col2, kind1, label1, label2, call) {
  fix <- switch(kind1,
    time = paste(
      "dates and times are compared with dates and times:",
      "convert it with as.Date() or as.POSIXct()."
    ),
    duration = "durations are compared with durations: convert it with as.difftime().",
    plain = paste(
      "numbers are compared with plain numbers: convert it with as.numeric(),",
      "in the unit of the column of 'data1'."
    ),
    classed = paste(
      "numbers under a class are compared only with the same class and attributes:",
      "convert both columns with as.numeric() (in one unit) or as.character()."
    )
  )
  kind2 <- column_kind(col2)
  if (kind1 == "classed" && identical(class(col1), class(col2))) {
    kind2 <- paste(kind2, "with other attributes")
  }
  abort(
    sprintf(
      "%s is %s, but %s is %s; %s", label2, kind2, sub("^Column", "column", label1),
      column_kind(col1), fix
    ),
    "nivalto_error_columns", call
  )
}

# When one data set is not a data frame the routine makes it one with
# as.data.frame() (the user's own, if defined), so no pair can be checked
# here: integer64 values are decoded on either side (as the object, a column
# or an element of a list), and dates, times and durations refused.
gower_unpaired <- function(x, arg, call) {
  if (is_integer64(x)) {
    return(integer64_as_double(x, sprintf("'%s'", arg), call))
  }
  if (!is.list(x)) {
    return(x)
  }
  other <- if (arg == "data1") "data2" else "data1"
  for (i in seq_along(x)) {
    what <- if (is.data.frame(x)) column_label(x, i) else paste("Element", i)
    label <- sprintf("%s of '%s'", what, arg)
    if (gower_kind(x[[i]]) %in% c("time", "duration")) {
      abort(
        sprintf(
          paste(
            "%s is %s; dates, times and durations are compared only between data",
            "frames, whose columns can be paired: give '%s' as a data frame."
          ),
          label, column_kind(x[[i]]), other
        ),
        "nivalto_error_columns", call
      )
    }
    if (is_integer64(x[[i]])) {
      if (is.data.frame(x) && !identical(class(x), "data.frame")) x <- as.data.frame(x)
      x[[i]] <- integer64_as_double(x[[i]], label, call)
    }
  }
  x
}

# A data frame whose columns are all numeric or logical becomes a matrix, as
# users expect; one with any other column is refused with a message that
# names it. Anything else must be a matrix the routines can read as numbers.
# integer64 values (a matrix, or columns) become doubles first: the routines
# would read their bits.
as_numeric_input <- function(x, arg, call) {
  if (!is.data.frame(x)) {
    if (is_integer64(x)) x <- integer64_as_double(x, sprintf("'%s'", arg), call)
    check_numeric_matrix(x, call)
    return(x)
  }
  check_data_frame(x, arg, call)
  wide <- which(vapply(x, is_integer64, logical(1)))
  if (length(wide)) x <- as.data.frame(x)
  for (i in wide) {
    x[[i]] <- integer64_as_double(x[[i]], sprintf("%s of '%s'", column_label(x, i), arg), call)
  }
  for (i in seq_along(x)) {
    col <- x[[i]]
    if (!is_number_column(col)) {
      abort_input(
        sprintf(
          "%s of '%s' is %s; %s", column_label(x, i), arg,
          column_kind(col), numeric_fix(col)
        ),
        "nivalto_error_columns", call
      )
    }
  }
  as.matrix(x)
}

# The routines' own conversion, checked first so that the error is the
# package's: a type that R can coerce to double, then a matrix (the type is
# tested first, as the routines do, and the messages are theirs).
check_numeric_matrix <- function(x, call) {
  if (!typeof(x) %in% c("double", "integer", "logical", "complex", "raw")) {
    abort(sprintf(
      "Not compatible with requested type: [type=%s; target=double].", typeof(x)
    ), "nivalto_error_type", call)
  }
  if (!is.matrix(x)) abort("Not a matrix.", "nivalto_error_type", call)
}

# The routines' shape checks, in their order and with their messages.
check_same_columns <- function(x, y, call) {
  if (ncol(x) != ncol(y)) {
    abort(
      "Matrices 'x' and 'y' must have the same number of columns.",
      "nivalto_error_shape", call
    )
  }
}

check_mahalanobis_shapes <- function(x, y, cov, call) {
  check_same_columns(x, y, call)
  if (nrow(cov) != ncol(x) || ncol(cov) != ncol(x)) {
    abort(paste(
      "The covariance matrix 'cov' must be square and match the column",
      "dimension of 'x' and 'y'."
    ), "nivalto_error_shape", call)
  }
}

# A plain numeric or logical vector (not a factor, date or other class).
is_number_column <- function(col) {
  (is.numeric(col) || is.logical(col)) && !is.object(col)
}

# A column compared as numbers, as doubles: integer64 as its values, dates
# and date-times as seconds since 1970-01-01 UTC (a Date at its midnight),
# durations in seconds whatever their units, anything else by as.double().
# `label` names the column in the warning about integer64 values that no
# double holds.
as_compared_numbers <- function(col, label, call = NULL) {
  if (is_integer64(col)) {
    return(as.double(integer64_as_double(col, label, call)))
  }
  if (inherits(col, "difftime")) {
    return(as.double(col, units = "secs"))
  }
  if (inherits(col, "POSIXt")) {
    return(as.double(as.POSIXct(col)))
  }
  if (inherits(col, "Date")) {
    return(as.double(col) * 86400)
  }
  as.double(col)
}

# Refuses an object of class "data.frame" that is not one in fact: not a
# list, without row names (so without a number of rows), or with columns of
# another length. The routines would read it as R reports it and fail far
# from the cause.
check_data_frame <- function(x, arg, call) {
  rebuild <- "build it with data.frame() or as.data.frame()."
  if (!is.list(x)) {
    abort_input(sprintf(
      "'%s' has class \"data.frame\" but is %s vector, not a list of columns; %s",
      arg, with_article(typeof(x)), rebuild
    ), "nivalto_error_data_frame", call)
  }
  if (is.null(attr(x, "row.names"))) {
    abort_input(sprintf(
      "'%s' is a data frame without row names, so it has no number of rows; %s",
      arg, rebuild
    ), "nivalto_error_data_frame", call)
  }
  n <- .row_names_info(x, 2L)
  for (i in seq_along(x)) {
    if (NROW(x[[i]]) != n) {
      abort_input(
        sprintf(
          "%s of '%s' has %d values but '%s' has %d rows; %s",
          column_label(x, i), arg, NROW(x[[i]]), arg, n, rebuild
        ),
        "nivalto_error_data_frame", call
      )
    }
  }
}

# Data frames given to min_gower() are checked as a whole, in the columns
# compared (as many as data1 has) and in their number; other objects go to
# the routine, which converts them with as.data.frame(). The pairs of
# columns are checked once in the form compared (gower_input()).
check_gower_input <- function(data1, data2, call) {
  compared <- if (is.list(data1)) length(data1) else NCOL(data1)
  if (is.data.frame(data1)) {
    check_data_frame(data1, "data1", call)
    check_gower_columns(data1, "data1", compared, call)
  }
  if (is.data.frame(data2)) {
    check_data_frame(data2, "data2", call)
    check_gower_columns(data2, "data2", compared, call)
  }
  if (is.data.frame(data1) && is.data.frame(data2) && length(data2) < length(data1)) {
    abort(
      "Data frame 'data2' must have at least as many columns as 'data1'.",
      "nivalto_error_shape", call
    )
  }
}

# The routine compares a pair as numbers when data1's column holds numbers
# (a factor does not), and then needs data2's column as numbers too.
check_gower_pairs <- function(data1, data2, call) {
  numbers <- c("logical", "integer", "double", "complex", "raw")
  for (i in seq_along(data1)) {
    numeric_pair <- typeof(data1[[i]]) %in% numbers[1:3] && !is.factor(data1[[i]])
    if (numeric_pair && !typeof(data2[[i]]) %in% numbers) {
      abort(
        sprintf(
          paste(
            "%s of 'data2' is of type %s, but column %d of 'data1' holds numbers;",
            "columns are paired by position: reorder or convert them."
          ),
          column_label(data2, i), typeof(data2[[i]]), i
        ),
        "nivalto_error_columns", call
      )
    }
  }
}

# Refuses list columns (data frame columns included) among the columns the
# Gower routine compares: they hold no single value per row.
check_gower_columns <- function(x, arg, columns, call) {
  for (i in seq_len(min(columns, length(x)))) {
    # a POSIXlt is a list of its fields, one time per row
    if (is.list(x[[i]]) && !inherits(x[[i]], "POSIXlt")) {
      abort_input(
        sprintf(
          paste(
            "%s of '%s' is %s; give each row a single value",
            "(for example with unlist()) or drop it."
          ),
          column_label(x, i), arg, column_kind(x[[i]])
        ),
        "nivalto_error_columns", call
      )
    }
  }
}

# "Column 'name'", or "Column 3" when the column has no usable name.
column_label <- function(x, i) {
  name <- names(x)[i]
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    return(sprintf("Column %d", i))
  }
  sprintf("Column '%s'", name)
}

# What a column is, for a message: "a Date", "a list", "of type character".
# I() only marks a column, so "AsIs" is passed over.
column_kind <- function(col) {
  if (is.data.frame(col)) {
    return("a data frame")
  }
  if (is.factor(col)) {
    return("a factor")
  }
  cls <- setdiff(class(col), "AsIs")
  if (is.object(col) && length(cls) > 0L && !is.list(col)) {
    return(with_article(cls[1L]))
  }
  if (is.list(col)) {
    return("a list")
  }
  sprintf("of type %s", typeof(col))
}

# "1 column", "3 columns".
count_of <- function(n, what) sprintf("%.0f %s%s", n, what, if (n == 1) "" else "s")

with_article <- function(word) {
  paste(if (grepl("^[AEIOUaeiou]", word)) "an" else "a", word)
}

numeric_fix <- function(col) {
  if (is.factor(col)) {
    return("drop it, or code its levels as numbers (one 0/1 column per level, for example).")
  }
  if (is.character(col)) {
    return("convert it with as.numeric() if it holds numbers, or drop it.")
  }
  if (is.list(col)) {
    return("give each row a single number (for example with unlist()) or drop it.")
  }
  "convert it with as.numeric() or drop it."
}

# The routines report storage that their searches could not get as C++ does
# (an error of class "std::bad_alloc", or "std::length_error" beyond a
# container's limit) and a result that R could not allocate with a message of
# their own; the functions raise both as nivalto_error_memory, the former
# naming the search and about how much it needs. `scratch` gives the search's
# name and size, and is called only on that failure.
reporting_memory <- function(expr, scratch, call) {
  exhausted <- function(e) {
    need <- scratch()
    abort(
      sprintf(
        "Cannot allocate about %s of scratch storage for %s.",
        format_size(need$bytes), need$what
      ),
      "nivalto_error_memory", call,
      parent = e
    )
  }
  withCallingHandlers(expr,
    `std::bad_alloc` = exhausted,
    `std::length_error` = exhausted,
    `Rcpp::exception` = function(e) {
      if (startsWith(conditionMessage(e), "Cannot allocate ")) {
        abort(conditionMessage(e), "nivalto_error_memory", call, parent = e)
      }
    }
  )
}

# What each search needs besides its inputs and its result, in bytes, from
# the shapes: row flags and lists, the copy of the reference rows that its
# index holds, and category codes. Small fixed buffers are left out. The
# nearest-row searches hold, per row of y, its flags and position and the
# index over the distinct rows (Euclidean: the rows once; Mahalanobis: the
# rows, their whitened copy and the leaves' blocks), and per row of x its
# order and answer (Mahalanobis: also the whitened query).
pairwise_scratch <- function(x, y) {
  list(
    what = sprintf("the pairwise distances of %s and %s", shape_of("x", x), shape_of("y", y)),
    bytes = as.double(nrow(x)) + nrow(y)
  )
}

nearest_scratch <- function(x, y, metric) {
  p <- ncol(y)
  bytes <- switch(metric,
    euclidean = 17 * as.double(nrow(x)) + (31 + 8 * p) * as.double(nrow(y)),
    mahalanobis = (58 + 16 * p) * as.double(nrow(x)) + (33 + 32 * p) * as.double(nrow(y))
  )
  list(
    what = sprintf("the nearest-row search of %s in %s", shape_of("x", x), shape_of("y", y)),
    bytes = bytes
  )
}

# The codes of the categorical columns (as integers and as doubles) over both
# frames, and the copy of data1 that the search reads, with a bit per value
# and its order.
gower_scratch <- function(data1, data2) {
  n1 <- frame_rows(data1)
  n2 <- frame_rows(data2)
  numeric <- if (is.list(data1)) {
    vapply(data1, function(col) is.numeric(col) || is.logical(col), logical(1))
  } else {
    rep(is.numeric(data1) || is.logical(data1), NCOL(data1))
  }
  columns <- length(numeric)
  categorical <- sum(!numeric)
  list(
    what = sprintf(
      "the closest-row search of 'data2' (%.0f rows) in 'data1' (%.0f rows, %s)",
      n2, n1, count_of(columns, "column")
    ),
    bytes = 12 * categorical * (n1 + n2) + (24 + 8 * columns + 8 * ceiling(columns / 64)) * n1 +
      9 * n2
  )
}

frame_rows <- function(x) {
  as.double(if (is.data.frame(x)) .row_names_info(x, 2L) else NROW(x))
}

shape_of <- function(name, m) sprintf("'%s' (%.0f x %.0f)", name, nrow(m), ncol(m))

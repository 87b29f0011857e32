# Classed conditions, so that callers can catch or silence a kind of problem
# (tryCatch(..., nivalto_error = ), suppressMessages()) without matching text.
# Every error the package's R functions raise goes through nivalto_condition().

#' Conditions signalled by nivalto
#'
#' Every error that the package's R functions raise for input they cannot use
#' has the classes `c("nivalto_error_<kind>", "nivalto_error", "error",
#' "condition")`, and its call is the call of the function you called, so one
#' handler catches them all (`tryCatch(..., nivalto_error = )`) and another one
#' kind of problem, without matching the message, whose wording may change.
#'
#' @section Errors:
#' - `nivalto_error_input`: an argument that is not what the function takes
#'   (a `metric` that is not one of the choices, an `n` that is not a positive
#'   number, a `report` that is not the result of [dcr()], ...).
#' - `nivalto_error_type`: a matrix argument of a type that cannot be read as
#'   numbers, or one that is not a matrix.
#' - `nivalto_error_shape`: arguments whose dimensions do not fit each other
#'   (`x` and `y` with different numbers of columns, a `cov` of the wrong
#'   size, a `data2` with fewer columns than `data1`).
#' - `nivalto_error_data_frame`: an object of class `"data.frame"` that is not
#'   one in fact (not a list, without row names, columns of another length).
#' - `nivalto_error_columns`: a column that cannot be compared: not numeric
#'   where numbers are needed, a list column, a column named in `columns` or
#'   `id` that does not exist, too few columns left to compare.
#' - `nivalto_error_cov`: a covariance matrix that does not fit the compared
#'   columns, cannot be inverted, or is no covariance: not finite, not
#'   symmetric, not positive definite, or with row and column names that
#'   differ or come in different orders.
#' - `nivalto_error_solve`: a `solve` of your own that returned something
#'   other than a numeric matrix.
#' - `nivalto_error_file`: a report that [write_report()] could not move into
#'   place (the folder is not writable, say); an earlier file is left as it was.
#' - `nivalto_error_plan`: workers of a future plan lost twice in one call;
#'   the message says how to start them afresh.
#' - `nivalto_error_memory`: memory that ran out: a result that cannot be
#'   allocated (the message gives its size), or the storage that a search
#'   needs besides its data and its result, its index and its copy of the
#'   reference rows (the message names the search and about how much it
#'   needs). The original error is the condition's `parent`.
#' - `nivalto_error_no_data`: [closest_records()] or [close_match_columns()]
#'   need the data of a review that holds none (`dcr(keep_data = FALSE)`),
#'   or were given other data than those reviewed.
#'
#' An error that R code run on the package's behalf raises (R's `solve` on a
#' singular matrix, a function of your own that masks `solve`,
#' `as.character` or `as.data.frame`) reaches you as it was raised.
#'
#' @section Warnings and messages:
#' Their classes are `c("nivalto_warning_<kind>", "nivalto_warning",
#' "warning", "condition")` and `c("nivalto_message_<kind>",
#' "nivalto_message", "message", "condition")`:
#' - `nivalto_warning_holdout`: more holdout rows identical to rows of the
#'   original than the data's own duplicates explain ([dcr()] and the
#'   attacks).
#' - `nivalto_warning_population`: a holdout that does not look drawn from
#'   the original's population (another subgroup, say).
#' - `nivalto_warning_saturation`: a column whose released values never
#'   meet the original's, so that no copy could count as one.
#' - `nivalto_warning_attack`: an attack that cannot be made (nothing to
#'   guess from, say); it gives no risk.
#' - `nivalto_warning_attack_k`: a `k` of [linkage_risk()] so large for the
#'   released rows that random sets of `k` rows would mostly share one.
#' - `nivalto_warning_naive`: a main attack that does not beat its naive
#'   version, so that its risk says little.
#' - `nivalto_warning_coverage`: released and holdout rows with a distance
#'   differ by more than 5 points, so the figures compare different rows.
#' - `nivalto_warning_identifier`: a column that looks like a row identity
#'   (text unique per row, whole numbers counting the rows, or whole numbers
#'   unique per row and packed closer than chance allows).
#' - `nivalto_warning_encoding`: text that is not valid UTF-8 or is marked
#'   "bytes".
#' - `nivalto_warning_precision`: 64-bit integers (bit64's `integer64`)
#'   that no double holds exactly, beyond 2^53 in magnitude; they are
#'   compared as the nearest doubles.
#' - `nivalto_message_columns`: the columns [dcr()] leaves out, and why.
#' - `nivalto_message_missing`: released or holdout rows without a distance.
#' - `nivalto_message_attacks`: fewer targets than `n_attacks` (or fewer
#'   predicates that isolate one released row), so fewer attacks are made.
#' - `nivalto_message_holdout`: [singling_out_risk()] run without a holdout:
#'   there is no control attack and so no risk.
#'
#' A warning of class `"nivalto_warning_identifier"`, `"_saturation"`,
#' `"_holdout"` or `"_population"` makes a [dcr()] review invalid, one of
#' class `"nivalto_warning_coverage"` incomplete: see its `validity`.
#'
#' @section Calling the routines directly:
#' The compiled routines behind the functions, called through `.Call`, check
#' their arguments themselves and raise Rcpp's conditions (classes such as
#' `"Rcpp::exception"`, `"Rcpp::not_compatible"` and `"Rcpp::not_a_matrix"`,
#' then `"C++Error"`); the functions check the same things first, with the
#' same messages, and raise the classes above. Memory that runs out in a
#' routine's search is C++'s `"std::bad_alloc"` (or `"std::length_error"`
#' beyond a container's size limit), then `"C++Error"`: an error like any
#' other, after which the next call runs as usual.
#' @examples
#' # one handler for every error of the package
#' tryCatch(euc_dist(diag(2), diag(3)), nivalto_error = conditionMessage)
#'
#' # or for one kind
#' e <- tryCatch(euc_dist(diag(2), diag(3)), nivalto_error_shape = identity)
#' class(e)
#' conditionCall(e)
#' @name nivalto-conditions
NULL

# A condition of classes "nivalto_<type>_<kind>", "nivalto_<type>", type and
# "condition". `kind` may also be given as the whole first class, or as NULL
# for none.
nivalto_condition <- function(message, kind, type, call = NULL, ...) {
  prefix <- paste0("nivalto_", type)
  kind <- sub(paste0("^", prefix, "_"), "", kind)
  structure(
    class = c(if (length(kind)) paste0(prefix, "_", kind[[1L]]), prefix, type, "condition"),
    list(message = message, call = call, ...)
  )
}

# The call of the outermost function of this package on the stack: the one
# that the user called, which errors report unless a caller passes its own.
# Helpers so need not pass the call down to report the user's function.
entry_call <- function() {
  namespace <- topenv(environment(entry_call))
  frames <- sys.nframe() - 1L
  for (i in seq_len(frames)) {
    env <- environment(sys.function(i))
    if (is.environment(env) && identical(topenv(env), namespace)) {
      return(sys.call(i))
    }
  }
  NULL
}

# Raises an error of kind `class` ("shape", or "nivalto_error_shape"), with
# `...` as further fields of the condition.
abort <- function(message, class = "input", call = entry_call(), ...) {
  stop(nivalto_condition(message, class, "error", call, ...))
}

# Bad input, to the distance functions and to dcr() alike; the kind defaults
# to "input", an argument that is not what the function takes.
abort_input <- function(message, class = NULL, call = entry_call()) {
  abort(message, if (is.null(class)) "input" else class, call)
}

warn <- function(message, class = NULL, call = NULL) {
  warning(nivalto_condition(message, class, "warning", call))
}

inform <- function(message, class = NULL, call = NULL) {
  message(nivalto_condition(paste0(message, "\n"), class, "message", call))
}

# "a, b and c", for messages that name several things.
enumerate <- function(x) {
  x <- as.character(x)
  if (length(x) <= 1L) {
    return(x)
  }
  paste(toString(x[-length(x)]), "and", x[length(x)])
}

# Checks of the arguments that the review and the attacks share. Each refuses
# a bad value with the package's own message before anything is computed,
# rather than letting set.seed(), as.integer() or a comparison fail far from
# the cause.

match_choice <- function(value, arg, choices) {
  if (!is.character(value) || length(value) < 1L || !all(value %in% choices) ||
    (length(value) > 1L && !identical(value, choices))) {
    abort_input(sprintf(
      "'%s' must be one of %s.", arg,
      paste0("\"", choices, "\"", collapse = ", ")
    ), "nivalto_error_input")
  }
  value[[1L]]
}

check_share <- function(value, arg, open) {
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) &&
    if (open) value > 0 && value < 1 else value >= 0 && value <= 1
  if (!ok) {
    abort_input(
      sprintf(
        "'%s' must be one number %s.", arg,
        if (open) "between 0 and 1 (both excluded)" else "from 0 to 1"
      ),
      "nivalto_error_input"
    )
  }
}

# A seed is what set.seed() takes without a warning or a surprise: one whole
# number that fits R's integers (NA would seed from the clock).
check_seed <- function(seed) {
  ok <- is.numeric(seed) && !is.object(seed) && length(seed) == 1L && is.finite(seed) &&
    seed == round(seed) && abs(seed) <= .Machine$integer.max
  if (!ok) {
    abort_input(
      sprintf(
        "'seed' must be one whole number from -%d to %d.",
        .Machine$integer.max, .Machine$integer.max
      ),
      "nivalto_error_input"
    )
  }
  as.integer(seed)
}

# A count of draws, rows or attacks: one number from `lowest` to R's largest
# integer, taken down to a whole number.
check_count <- function(value, arg, lowest = 1L) {
  ok <- is.numeric(value) && !is.object(value) && length(value) == 1L && !is.na(value) &&
    value >= lowest && value < .Machine$integer.max + 1
  if (!ok) {
    abort_input(
      sprintf("'%s' must be one number from %d to %d.", arg, lowest, .Machine$integer.max),
      "nivalto_error_input"
    )
  }
  as.integer(floor(value))
}

# Figures are written with a decimal point whatever options(OutDec) says:
# sprintf() always writes one and format() follows the option, so text mixing
# both would read "100.0%" beside "0,0280". Sets the option until the calling
# function returns.
local_decimal_point <- function(envir = parent.frame()) {
  old <- options(OutDec = ".")
  do.call(on.exit, list(bquote(base::options(.(old))), add = TRUE), envir = envir)
  invisible(old)
}

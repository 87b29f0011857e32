# Classed conditions, so that callers can catch or silence a kind of problem
# (tryCatch(..., nivalto_error = ), suppressMessages()) without matching text.

nivalto_condition <- function(message, class, type, call = NULL) {
  structure(
    class = c(class, paste0("nivalto_", type), type, "condition"),
    list(message = message, call = call)
  )
}

abort <- function(message, class = NULL, call = NULL) {
  stop(nivalto_condition(message, class, "error", call))
}

# Bad input, to the distance functions and to dcr() alike: class `class` (most
# specific first), then "nivalto_input_error" and "nivalto_error", so that one
# handler catches every input error. `call` is the user's call to report,
# normally the exported function's.
abort_input <- function(message, class = NULL, call = NULL) {
  abort(message, c(class, "nivalto_input_error"), call)
}

warn <- function(message, class = NULL) {
  warning(nivalto_condition(message, class, "warning"))
}

inform <- function(message, class = NULL) {
  message(nivalto_condition(paste0(message, "\n"), class, "message"))
}

# "a, b and c", for messages that name several things.
enumerate <- function(x) {
  x <- as.character(x)
  if (length(x) <= 1L) {
    return(x)
  }
  paste(toString(x[-length(x)]), "and", x[length(x)])
}

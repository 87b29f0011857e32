# Errors raised by the R functions carry classes of their own, so that callers
# can tell bad input from a failure inside the computation.

# Signals an error of class `class` (most specific first), then
# "nivalto_input_error" and "nivalto_error". `call` is the user's call to
# report, normally the exported function's.
abort_input <- function(message, class = NULL, call = NULL) {
  stop(structure(
    class = c(class, "nivalto_input_error", "nivalto_error", "error", "condition"),
    list(message = message, call = call)
  ))
}

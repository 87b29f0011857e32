# Classed conditions, so that callers can catch or silence a kind of problem
# (tryCatch(..., nivalto_error = ), suppressMessages()) without matching text.

nivalto_condition <- function(message, class, type) {
  structure(class = c(class, paste0("nivalto_", type), type, "condition"),
            list(message = message, call = NULL))
}

abort <- function(message, class = NULL) {
  stop(nivalto_condition(message, class, "error"))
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
  if (length(x) <= 1L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}

# What a review keeps of its own run, so that a report written later, or in
# another session, shows what the reviewer saw: every warning and message
# raised while it ran, and which data it was run on. Neither holds a value of
# the data.

# Evaluates `expr`, passing every warning and message on as it comes (a
# handler of the caller, suppressMessages() say, still acts on it), and
# returns the value with the conditions raised meanwhile in `$conditions`
# (see condition_table()).
record_conditions <- function(expr) {
  seen <- new.env(parent = emptyenv())
  seen$conditions <- list()
  keep <- function(condition) {
    seen$conditions[[length(seen$conditions) + 1L]] <- condition
  }
  value <- withCallingHandlers(expr, warning = keep, message = keep)
  value$conditions <- condition_table(seen$conditions)
  value
}

# One row per condition, in the order raised: `type` ("warning" or
# "message"), `class` (the first class, "nivalto_warning_holdout" say) and
# `message` (its text, without the closing line break).
condition_table <- function(conditions) {
  type <- vapply(conditions, function(condition) {
    if (inherits(condition, "warning")) "warning" else "message"
  }, character(1))
  data.frame(
    type = type,
    class = vapply(conditions, function(condition) class(condition)[[1L]], character(1)),
    message = vapply(conditions, function(condition) {
      sub("\n+$", "", conditionMessage(condition))
    }, character(1)),
    stringsAsFactors = FALSE
  )
}

# The data a review was run on, told apart without keeping them: per data
# set given, its role (`data`), the expression the caller passed (`name`),
# its rows and columns, and the SHA-256 of the object as R serialises it
# (serialised_sha256()). `data` is a named list of the objects, NULL ones
# left out; `names` the callers' expressions, named alike.
input_table <- function(data, names) {
  data <- Filter(Negate(is.null), data)
  roles <- names(data)
  data.frame(
    data = roles,
    name = unname(names[roles]),
    rows = vapply(data, function(x) as.integer(NROW(x)), integer(1), USE.NAMES = FALSE),
    columns = vapply(data, function(x) as.integer(NCOL(x)), integer(1), USE.NAMES = FALSE),
    sha256 = vapply(data, serialised_sha256, character(1), USE.NAMES = FALSE),
    stringsAsFactors = FALSE
  )
}

# The SHA-256 of an object as digest::digest(x, algo = "sha256") gives it:
# of its serialisation in the version digest uses, less the 14 bytes of
# header that name R's version (so the same data give the same hash on any
# R). Where the openssl package is installed it hashes the same bytes from a
# connection past the header, 5x faster (13 ms for a data frame of 50,000
# rows and 14 columns, against 64 ms).
serialised_sha256 <- function(x) {
  if (!requireNamespace("openssl", quietly = TRUE)) {
    return(digest::digest(x, algo = "sha256"))
  }
  bytes <- rawConnection(serialize(x, NULL, version = getOption("serializeVersion", 2L)))
  on.exit(close(bytes))
  readBin(bytes, "raw", 14L)
  paste(as.character(openssl::sha256(bytes)), collapse = "")
}

# The expressions given for the arguments `args` of the call `call` (from
# match.call()), as one line of text each; NA for an argument not given.
# Long expressions are cut, since they name the data and do not define it.
argument_labels <- function(call, args) {
  labels <- vapply(args, function(arg) {
    given <- call[[arg]]
    if (is.null(given)) {
      return(NA_character_)
    }
    text <- deparse1(given, collapse = " ", width.cutoff = 500L)
    if (nchar(text) > 80L) paste0(substr(text, 1L, 77L), "...") else text
  }, character(1))
  stats::setNames(labels, args)
}

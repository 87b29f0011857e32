# Random draws of a review: records drawn within the original's ranges, and
# a seeded generator that leaves the caller's as it was.

# Random records drawn uniformly within the original's ranges of the number
# columns and from the original's frequencies of the text columns.
random_frame <- function(original, n, seed) {
  with_seed(seed, {
    cols <- lapply(original, function(col) {
      if (is.double(col)) {
        # a finite range is over finite values already
        span <- range(col)
        if (!all(is.finite(span))) {
          finite <- col[is.finite(col)]
          span <- if (length(finite)) range(finite)
        }
        if (length(span)) {
          return(stats::runif(n, span[[1L]], span[[2L]]))
        }
      }
      known <- col[!is.na(col)]
      if (length(known) == 0L) {
        return(col[rep(NA_integer_, n)])
      }
      # numbers that are all infinite stay the first of them
      if (is.double(col)) {
        return(rep(known[[1L]], n))
      }
      known[sample.int(length(known), n, replace = TRUE)]
    })
  })
  structure(cols, class = "data.frame", row.names = .set_row_names(n))
}

# The routines' calls save the generator's state, which creates
# .Random.seed in a session that had none; `had_seed` says whether it had.
forget_new_seed <- function(had_seed) {
  if (!had_seed && exists(".Random.seed", globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  }
}

has_seed <- function() exists(".Random.seed", globalenv(), inherits = FALSE)

# Evaluates `expr` with the random number generator seeded under fixed kinds,
# so that a seed gives the same draws whatever RNGkind() the caller chose,
# then restores the caller's kinds and state (and no state if there was none).
with_seed <- function(seed, expr) {
  saved <- if (exists(".Random.seed", globalenv(), inherits = FALSE)) {
    get(".Random.seed", globalenv(), inherits = FALSE)
  }
  kinds <- RNGkind()
  on.exit({
    # "Rounding" sampling warns whenever it is set; the caller chose it.
    suppressWarnings(RNGkind(kinds[[1L]], kinds[[2L]], kinds[[3L]]))
    if (is.null(saved)) {
      rm(".Random.seed", envir = globalenv())
    } else {
      assign(".Random.seed", saved, envir = globalenv()) # nolint: object_name_linter. R's own name.
    }
  })
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  expr
}

# The spread of the singling-out risk when the rows of the original and the
# holdout are pooled and split again at random. The predicates are drawn
# once from the release and tried on both data sets, and many of them match
# the same rows (the same outlying row meets every predicate built around
# it), so their successes are far from independent trials and a variance
# per predicate understates the risk's spread. Without a leak the two data
# sets are exchangeable: every split of the pooled rows into as many rows
# on each side is as likely as the observed one, and the risk over random
# splits is the risk's distribution when the release tells nothing of the
# people in the original.

# The largest number of pooled rows a predicate can match and still isolate
# one row of a random split with a chance above `tiny`: its chance is the
# share of random sets of `n_rows` pooled rows that hold exactly one of its
# rows, the same for either side. Predicates that match more count as
# failures in every split.
resplit_cap <- function(n_original, n_holdout, n_rows, tiny = 1e-12) {
  pooled <- n_original + n_holdout
  count <- seq_len(min(pooled, 1e5))
  chance <- stats::dhyper(1, count, pooled - count, n_rows)
  # past its peak the chance only falls
  peak <- which.max(chance)
  beyond <- which(chance[peak:length(chance)] < tiny)
  if (length(beyond)) peak + beyond[[1L]] - 2L else length(count)
}

# The main and control rates of the predicates over `permutations` random
# splits of the pooled original and holdout rows into `n_original` and
# `n_holdout` rows. `original` and `holdout`: what predicate_matches()
# found in each (`count`, and `entries` for predicates that match at most
# `cap` rows there). A predicate is tried on a split side at `n_rows` rows,
# as the attack is (isolation_share()). Only the rows some predicate
# matches are placed: in a random split, how many of them fall in the
# original is hypergeometric, and which ones a random set of that size.
resplit_rates <- function(original, holdout, n_original, n_holdout, n_rows, permutations,
                          cap, block = 2^22) {
  n <- length(original$count)
  pooled <- original$count + holdout$count
  listed <- pooled <= cap
  owner <- c(original$entries$owner, holdout$entries$owner)
  row <- c(original$entries$row, n_original + holdout$entries$row)
  keep <- listed[owner]
  owner <- owner[keep]
  row <- row[keep]
  involved <- sort(unique(row))
  at <- match(row, involved)
  # the predicates that match a row, renumbered
  matched <- sort(unique(owner))
  who <- match(owner, matched)
  total <- pooled[matched]
  # a side holds at most its own rows
  shares <- function(size) {
    c(isolation_share(0:min(cap, size), size, n_rows), rep(0, max(0, cap - size)))
  }
  share_original <- shares(n_original)
  share_holdout <- shares(n_holdout)
  rates <- matrix(0, permutations, 2L, dimnames = list(NULL, c("main", "control")))
  m <- length(involved)
  if (m == 0L) {
    return(list(main = rates[, "main"], control = rates[, "control"]))
  }
  in_original <- stats::rhyper(permutations, n_original, n_holdout, m)
  # splits in groups whose entries fit in `block` cells
  per_group <- max(1L, floor(block / max(length(at), m)))
  for (first in seq(1L, permutations, by = per_group)) {
    these <- first:min(permutations, first + per_group - 1L)
    side <- vapply(these, function(b) {
      placed <- logical(m)
      placed[sample.int(m, in_original[[b]])] <- TRUE
      placed
    }, logical(m))
    dim(side) <- c(m, length(these))
    on_original <- rowsum(side[at, , drop = FALSE] + 0, who, reorder = TRUE)
    on_holdout <- total - on_original
    rates[these, "main"] <- colSums(matrix(share_original[on_original + 1], nrow(on_original)))
    rates[these, "control"] <- colSums(matrix(share_holdout[on_holdout + 1], nrow(on_holdout)))
  }
  rates <- rates / n
  list(main = rates[, "main"], control = rates[, "control"])
}

# The number of re-splits, enough for an interval at `confidence`: with
# fewer than 2 / (1 - confidence) - 1 no split is rare enough to bound it.
check_permutations <- function(permutations, confidence) {
  permutations <- check_count(permutations, "permutations")
  least <- ceiling(2 / (1 - confidence) - 1 - 1e-9)
  if (permutations < least) {
    abort_input(
      sprintf(
        "'permutations' must be at least %d for an interval at confidence %s.",
        least, format(confidence)
      ),
      "nivalto_error_input"
    )
  }
  permutations
}

# The risk's interval at `level` from the risk and its values over random
# re-splits (`resplits`, the main and control rates of each): the risk
# less the re-splits' upper and lower quantiles, each the order statistic
# that a re-split exceeds with a chance of at most (1 - level) / 2, so that
# the lower end lies above 0 exactly when the risk exceeds all but that
# share of the re-splits (a permutation test). A re-split whose control
# succeeds on every predicate has the risk's limit, -Inf, or, where its main
# attack does too, NaN, which counts as the largest.
resplit_interval <- function(risk, resplits, level) {
  values <- (resplits$main - resplits$control) / (1 - resplits$control)
  values <- sort(values, na.last = TRUE, method = "radix")
  b <- length(values)
  high <- ceiling((b + 1) * (1 - (1 - level) / 2) - 1e-9)
  low <- b + 1L - high
  c(lower = risk - values[[high]], upper = min(1, risk - values[[low]]))
}

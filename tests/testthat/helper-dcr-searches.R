# Plain versions of the review's searches that the package now makes with
# fewer pairs or routine calls, kept as they were written first: every pair
# compared, or one routine call per block for every query.

# The closest original rows of closest_records() for numeric metrics: every
# pair's distance, folded block by block.
ref_numeric_closest <- function(prepared, selected, metric, size = 64L) {
  query <- prepared$released[selected, , drop = FALSE]
  reference <- prepared$original
  m <- length(selected)
  state <- list(best = rep(Inf, m), second = rep(Inf, m), ties = replicate(m, integer(0), FALSE))
  for (start in seq(1L, nrow(reference), by = size)) {
    rows <- start:min(nrow(reference), start + size - 1L)
    pairs <- nivalto:::dcr_metric(metric)$pairwise(
      reference[rows, , drop = FALSE], query, prepared$cov
    )
    pairs[is.na(pairs)] <- Inf
    for (j in seq_len(m)) {
      values <- pairs[, j]
      low <- min(values)
      at <- which(values == low)
      block_second <- if (length(at) > 1L) low else suppressWarnings(min(values[-at]))
      if (low < state$best[[j]]) {
        state$second[[j]] <- min(block_second, state$best[[j]])
        state$best[[j]] <- low
        state$ties[[j]] <- rows[at]
      } else if (low == state$best[[j]]) {
        state$second[[j]] <- low
        state$ties[[j]] <- c(state$ties[[j]], rows[at])
      } else {
        state$second[[j]] <- min(state$second[[j]], low)
      }
    }
  }
  state$columns <- rep(ncol(reference), m)
  state
}

# The same for Gower: the routine's smallest distance per block of `size`
# original rows, then every pair of the blocks at the smallest summed in R.
ref_gower_closest <- function(prepared, selected, size = 64L) {
  coding <- prepared$coding
  reference <- prepared$original
  query <- prepared$released[selected, , drop = FALSE]
  searched <- nivalto:::gower_blocks(reference, query, coding, size)
  m <- length(selected)
  out <- list(
    best = numeric(m), second = numeric(m), ties = vector("list", m), columns = numeric(m)
  )
  for (j in seq_len(m)) {
    best <- min(searched$best[j, ])
    explore <- which(searched$best[j, ] == best)
    values <- numeric(0)
    counts <- numeric(0)
    rows <- integer(0)
    for (b in explore) {
      block <- searched$blocks[[b]]
      pairs <- nivalto:::gower_row_distances(reference[block, , drop = FALSE], query, j, coding)
      usable <- !is.na(pairs$distance)
      values <- c(values, pairs$distance[usable])
      counts <- c(counts, pairs$count[usable])
      rows <- c(rows, block[usable])
    }
    at <- which(values == best)
    rest <- c(if (length(at)) values[-at] else values, searched$best[j, -explore])
    out$best[[j]] <- best
    out$ties[[j]] <- rows[at]
    out$second[[j]] <- if (length(at) > 1L) best else suppressWarnings(min(rest))
    out$columns[[j]] <- if (length(at)) max(counts[at]) else NA_real_
  }
  out
}

# The largest gap between the distribution functions of the holdout and the
# original, by stats::ecdf().
ref_ks_gap <- function(a, b) {
  at <- sort(unique(c(a, b)))
  max(abs(stats::ecdf(a)(at) - stats::ecdf(b)(at)))
}

# A review's engine for the data sets given, as dcr() makes it.
review_engine <- function(original, released, holdout, metric, na = "ignore") {
  frames <- list(original = original, released = released, holdout = holdout)
  selection <- nivalto:::select_columns(frames, metric, NULL, NULL, NULL, "rank")
  compared <- suppressWarnings(nivalto:::compare_frames(frames, selection))
  nivalto:::dcr_metric(metric)$engine(compared, list(na = na, standardise = TRUE, cov = NULL))
}

# Mixed data with ties (rows copied many times), missing values, a holdout
# with rows beyond the original's ranges and released rows near and far.
search_fixture <- function(n = 700L, seed = 1L) {
  withr::with_seed(seed, {
    make <- function(k) {
      data.frame(
        x = round(stats::rnorm(k), 1), y = stats::runif(k), z = sample(0:20, k, TRUE),
        g = sample(c("a", "b", "c"), k, TRUE), h = sample(c("u", "v"), k, TRUE)
      )
    }
    original <- make(n)
    original[c(5, 9, 40), ] <- original[rep(3, 3), ]
    original$y[sample(n, 20)] <- NA
    holdout <- make(n)
    holdout$x[1:3] <- c(9, -9, 12)
    holdout$z[sample(n, 15)] <- NA
    released <- rbind(
      original[c(3, 3, 7, 11, 500), ], make(40),
      transform(original[20:60, ], y = y + 0.001)
    )
    released$x[2] <- NA
    rownames(released) <- NULL
    list(original = original, released = released, holdout = holdout)
  })
}

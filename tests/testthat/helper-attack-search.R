# A plain reference for the attacks' search: every pairwise distance, then a
# sort per target.

# The compared frames of three data sets, as the attacks prepare them.
attack_compared <- function(original, released, holdout, columns, metric = "gower") {
  prepared <- nivalto:::attack_frames(
    original, released, holdout, metric, columns, NULL, NULL, "rank",
    chosen = TRUE
  )
  list(compared = prepared$compared, columns = intersect(prepared$selection$columns, columns))
}

# The full matrix of distances (released rows by targets) of `targets` of
# `part` on `columns`, as the routines compute them: Euclidean and
# Mahalanobis by euc_dist() and mah_dist() on the standardised columns,
# Gower summed column by column in the routine's order on the original's
# ranges.
reference_distances <- function(compared, columns, metric, part, targets, na = "ignore") {
  compared <- lapply(compared, function(frame) frame[columns])
  if (metric != "gower") {
    prepared <- nivalto:::prepare_numeric(compared, TRUE, metric == "mahalanobis", NULL)
    m <- prepared$matrices
    x <- m$released
    y <- m[[part]][targets, , drop = FALSE]
    d <- if (metric == "euclidean") euc_dist(x, y) else mah_dist(x, y, prepared$cov)
    dimnames(d) <- NULL
    # as the attacks do, a target with a missing or infinite value has none
    d[, !is.finite(rowSums(y))] <- NA_real_
    return(d)
  }
  coding <- nivalto:::gower_coding(compared, na)
  reference <- nivalto:::gower_frame(compared$released, coding, "reference")
  query <- nivalto:::gower_frame(compared[[part]], coding, "query")[targets, , drop = FALSE]
  numeric <- vapply(reference, is.double, logical(1))
  total <- count <- matrix(0, nrow(reference), nrow(query))
  for (column in names(reference)[order(!numeric)]) {
    a <- reference[[column]]
    b <- query[[column]]
    term <- if (!numeric[[column]]) {
      outer(as.character(a), as.character(b), `!=`) + 0
    } else if (coding$ranges[[column]] == 0) {
      matrix(0, length(a), length(b))
    } else {
      abs(outer(a, b, `-`)) / coding$ranges[[column]]
    }
    usable <- outer(!is.na(a), !is.na(b), `&`)
    term[!usable] <- 0
    total <- total + term
    count <- count + usable
  }
  similarity <- 1 - total / count
  similarity[count == 0 | is.na(similarity)] <- NA_real_
  1 - pmax(similarity, 0)
}

# Per target (column of `d`), the rows at or below the k-th smallest finite
# distance in order of distance, then position (all of them with `ties`,
# otherwise the first k), and their distances.
reference_closest <- function(d, k, ties) {
  out <- list(rows = list(), distance = list())
  for (j in seq_len(ncol(d))) {
    rows <- which(is.finite(d[, j]))
    rows <- rows[order(d[rows, j], rows)]
    if (length(rows) > k) {
      kth <- d[rows[[k]], j]
      rows <- if (ties) rows[d[rows, j] <= kth] else rows[seq_len(k)]
    }
    out$rows[[j]] <- rows
    out$distance[[j]] <- d[rows, j]
  }
  out
}

# Three data sets for the search: mixed columns with ties (rounded numbers,
# few categories) and a precise number `z`. `coarse` makes every column take
# a few values, so that many released rows tie; `missing` leaves some values
# out (and rows 1 and 2 of the original and the holdout without any);
# `beyond` puts released numbers outside the original's ranges; `infinite`
# gives the released data infinite numbers; `copies` adds copies of original
# rows to the release.
search_data <- function(seed, n = 60, released = 150, coarse = FALSE, missing = FALSE,
                        beyond = FALSE, infinite = FALSE, copies = TRUE) {
  set.seed(seed)
  make <- function(n) {
    data.frame(
      x = round(stats::rnorm(n), if (coarse) 0 else 1),
      y = sample(if (coarse) 1:2 else 1:6, n, replace = TRUE),
      g = factor(sample(c("a", "b", "c")[seq_len(if (coarse) 2 else 3)], n, replace = TRUE)),
      h = sample(c("u", "v"), n, replace = TRUE),
      w = if (coarse) rep(15, n) else round(stats::runif(n, 10, 20)),
      z = if (coarse) sample(c(-1, 1), n, replace = TRUE) else round(stats::rnorm(n), 3)
    )
  }
  out <- list(original = make(n), released = make(released), holdout = make(n))
  if (copies) out$released <- rbind(out$released, out$original[seq_len(n %/% 2), ])
  if (missing) {
    for (part in names(out)) {
      for (column in c("x", "g", "w")) {
        out[[part]][[column]][stats::runif(nrow(out[[part]])) < 0.15] <- NA
      }
    }
    out$original[1:2, ] <- NA
    out$holdout[1:2, ] <- NA
  }
  if (beyond) out$released$x <- out$released$x * 3
  if (infinite) out$released$x[c(3, 9)] <- c(Inf, -Inf)
  lapply(out, `rownames<-`, NULL)
}

# The cases of the search's differential tests: data, columns, metric, k,
# ties, the most rows of a leaf (`leaf`, NULL for the default), the
# treatment of missing values and the targets' data set.
search_cases <- function() {
  mixed <- c("x", "y", "g", "h", "w", "z")
  numbers <- c("x", "y", "w", "z")
  case <- function(label, data, columns = mixed, metric = "gower", k = 1L, ties = TRUE,
                   leaf = 3L, na = "ignore", part = "original") {
    list(
      label = label, data = data, columns = columns, metric = metric, k = k,
      ties = ties, leaf = leaf, na = na, part = part
    )
  }
  list(
    case("Gower, k = 1 with ties", list(seed = 1)),
    case("Gower, the first 5", list(seed = 2), k = 5L, ties = FALSE),
    case("Gower, k = 10 with ties, coarse columns", list(seed = 3, coarse = TRUE),
      k = 10L, leaf = 4L
    ),
    case("Gower, the first 10, coarse columns", list(seed = 4, coarse = TRUE),
      k = 10L, ties = FALSE
    ),
    case("Gower, categories only", list(seed = 5), c("g", "h"), k = 5L, ties = FALSE),
    case("Gower, missing values", list(seed = 6, missing = TRUE), k = 5L, leaf = 2L),
    case("Gower, missing values as a category", list(seed = 7, missing = TRUE),
      k = 3L, ties = FALSE, na = "category"
    ),
    case("Gower, released numbers beyond the original's ranges",
      list(seed = 8, beyond = TRUE),
      k = 5L, part = "holdout"
    ),
    case("Gower, infinite numbers", list(seed = 9, infinite = TRUE), k = 2L, ties = FALSE),
    case("Gower, one leaf and fewer rows than k", list(seed = 10, released = 4, copies = FALSE),
      k = 10L, leaf = NULL
    ),
    case("Gower, the default leaves", list(seed = 11, released = 400), k = 5L, leaf = NULL),
    case("Euclidean, k = 1", list(seed = 12), numbers, "euclidean"),
    case("Euclidean, the first 10, missing values", list(seed = 13, missing = TRUE),
      numbers, "euclidean",
      k = 10L, ties = FALSE
    ),
    case("Euclidean, k = 5 with ties, coarse columns", list(seed = 14, coarse = TRUE),
      c("x", "y", "z"), "euclidean",
      k = 5L, leaf = 1L
    ),
    case("Euclidean, infinite numbers", list(seed = 15, infinite = TRUE), numbers, "euclidean",
      k = 3L, part = "holdout"
    ),
    case("Mahalanobis, k = 5 with ties", list(seed = 16), numbers, "mahalanobis",
      k = 5L, leaf = 5L
    ),
    case("Mahalanobis, the first 10, coarse columns", list(seed = 17, coarse = TRUE),
      c("x", "y", "z"), "mahalanobis",
      k = 10L, ties = FALSE
    ),
    case("Mahalanobis, missing values", list(seed = 18, missing = TRUE), numbers, "mahalanobis",
      k = 2L, leaf = 2L
    )
  )
}

# A case's search by `searcher` and `closest` (an implementation's
# attack_searcher() and closest_released()), on 20 targets: the first two
# rows of its data set and 18 drawn ones.
run_search_case <- function(case, searcher, closest) {
  data <- do.call(search_data, case$data)
  prepared <- attack_compared(
    data$original, data$released, data$holdout, case$columns, case$metric
  )
  s <- searcher(prepared$compared, prepared$columns, case$metric, case$na, TRUE, NULL)
  set.seed(99)
  targets <- c(1:2, sample(3:nrow(data[[case$part]]), 18))
  found <- closest(s, case$part, targets, case$k, case$ties)
  list(
    found = found, compared = prepared$compared, columns = prepared$columns,
    targets = targets, usable = s$usable[[case$part]][targets]
  )
}

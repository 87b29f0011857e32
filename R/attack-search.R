# The search for the released rows closest to a target on a set of columns,
# shared by the attacks.
#
# The released rows are ordered by a k-d tree (attack-search-tree.R) whose
# nodes are runs of rows in that order, each with the box of its values
# per column. A box bounds from below the distance from a target to any of
# the node's rows, computed in R with the same rounded operations in the
# same order as the distances of pairs, so that it never exceeds one of
# them. Each target is searched from the rows of the leaf it falls in, which
# bound its k-th distance from above, down the tree through the nodes whose
# bound from below does not exceed that; the distances of pairs come from
# the pairwise routines (Euclidean, Mahalanobis) or, for Gower, from R
# summing in the routine's order, so every reported distance is the
# routines' for that pair, bit for bit, and the rows found do not depend on
# the tree. All targets go through each step together, in long vectors.

# The search of the released rows closest to targets of `original` and
# `holdout` on the columns `columns`, with dcr()'s scaling: Gower on the
# original's ranges, Euclidean and Mahalanobis on its centre and spread.
# Returns a list with the `columns` compared, those `dropped`, `n` released
# rows, per data set which rows are `usable` as targets, the `leaf` size of
# its tree, and the functions closest_released() uses: `tree(leaf)` (made
# once per size), `query(part, targets)`, `lower(tree, query, q, node)` (the
# bounds of nodes) and `pairs_of(tree, query, q, node, limit)` (the pairs of
# targets and their nodes' rows within a distance).
attack_searcher <- function(compared, columns, metric, na, standardise, cov) {
  compared <- lapply(compared, function(frame) frame[columns])
  if (dcr_metric(metric)$numeric_only) {
    searcher <- numeric_searcher(compared, metric, standardise, cov)
    searcher$leaf <- 256L
  } else {
    searcher <- gower_searcher(compared, columns, na)
    searcher$leaf <- 64L
  }
  searcher
}

# The released rows closest to each target: per target, the rows at or below
# the k-th smallest distance in order of distance, then position (with
# `ties` all of them, otherwise the first k), and their distances. A target
# without a distance to any released row gets none. `size` is the most rows
# of a leaf of the tree (an internal option, so that tests can search small
# data in many nodes); `progress`, when given, is called with the share of
# the search done at each step.
closest_released <- function(searcher, part, targets, k, ties,
                             size = getOption("nivalto.attack_rows"), progress = NULL) {
  n_targets <- length(targets)
  out <- list(
    rows = replicate(n_targets, integer(0), FALSE),
    distance = replicate(n_targets, numeric(0), FALSE)
  )
  usable <- searcher$usable[[part]][targets]
  if (!any(usable) || searcher$n == 0L) {
    if (!is.null(progress)) progress(1)
    return(out)
  }
  tree <- searcher$tree(if (is.null(size)) searcher$leaf else max(1L, as.integer(size)))
  # targets a few thousand at a time (an internal option, for tests), which
  # bounds the memory of a search
  batch <- getOption("nivalto.attack_targets", 4096L)
  batches <- split(which(usable), (seq_len(sum(usable)) - 1L) %/% batch)
  for (searched in batches) {
    query <- searcher$query(part, targets[searched])
    share <- if (is.null(progress)) NULL else function(x) progress(x / length(batches))
    found <- descend_tree(searcher, tree, query, length(searched), k, ties, share)
    chosen <- choose_closest(found, length(searched), k, ties)
    out$rows[searched] <- chosen$rows
    out$distance[searched] <- chosen$distance
  }
  out
}

# The search for `m` targets: the pairs of a target and a released row that
# may be among its k closest, with their distances (`q`, `row`, `d`), and
# each target's bound from above on its k-th smallest distance (`upper`).
#
# 1. Seed: the rows of the leaf each target falls in (or of its smallest
#    ancestor with 2k rows that have values), pair by pair; the k-th
#    smallest of their distances bounds the k-th distance from above.
#    Targets with fewer distances take in the rest of the parent, and so on.
# 2. Descent: from the root, a node's children are kept for a target where
#    their bound from below (from their boxes) does not exceed its bound from
#    above; the leaves reached are the candidates.
# 3. Rounds: the candidates' rows, pair by pair, the leaves nearest to each
#    target first (the 2 nearest, then the next 4, 8, and the rest), the
#    bound from above tightened after each round and the candidates it then
#    rules out dropped. Without `ties`, a leaf whose bound equals the k-th
#    distance can only hold rows at that distance, which come after the k
#    found if they lie after the k-th of them in `released`.
descend_tree <- function(searcher, tree, query, m, k, ties, progress) {
  advance <- function(share) if (!is.null(progress)) progress(share)
  observed <- tree$boxes$held
  seed <- tree_leaves(tree, query$coords)
  repeat {
    small <- observed[seed] < min(2 * k, observed[[1L]]) & !is.na(tree$parent[seed])
    if (!any(small)) break
    seed[small] <- tree$parent[seed[small]]
  }
  found <- searcher$pairs_of(tree, query, seq_len(m), seed, rep(Inf, m))
  upper <- kth_smallest(found$q, found$d, m, k)
  repeat {
    short <- which(!is.finite(upper) & !is.na(tree$parent[seed]))
    if (!length(short)) break
    sibling <- seed[short] + ifelse(tree$child[tree$parent[seed[short]]] == seed[short], 1L, -1L)
    seed[short] <- tree$parent[seed[short]]
    found <- bind_pairs(list(found, searcher$pairs_of(tree, query, short, sibling, upper)))
    upper <- kth_smallest(found$q, found$d, m, k)
  }
  found <- within_bounds(found, upper)
  advance(0.2)
  cand <- descend_boxes(searcher, tree, query, m, upper)
  # the seed's rows are known
  inside <- tree$lo[cand$node] >= tree$lo[seed[cand$q]] &
    tree$hi[cand$node] <= tree$hi[seed[cand$q]]
  cand <- lapply(cand, `[`, !inside)
  advance(0.2)
  o <- order(cand$q, cand$lower)
  cand <- lapply(cand, `[`, o)
  rank <- sequence(tabulate(cand$q, m))
  ends <- c(2L, 6L, 14L, .Machine$integer.max)
  for (round in seq_along(ends)) {
    now <- rank > c(0L, ends)[[round]] & rank <= ends[[round]] & cand$lower <= upper[cand$q]
    if (!ties) {
      last <- kth_row(found, m, k, upper)
      now <- now & !(cand$lower == upper[cand$q] & tree$boxes$first[cand$node] > last[cand$q])
    }
    found <- bind_pairs(list(
      found, searcher$pairs_of(tree, query, cand$q[now], cand$node[now], upper)
    ))
    upper <- pmin(upper, kth_smallest(found$q, found$d, m, k))
    found <- within_bounds(found, upper)
    advance(0.6 / length(ends))
  }
  c(found, list(upper = upper))
}

# The leaves that may hold a row closer to a target than its bound from
# above `upper`, found from the root down: per candidate the target `q`,
# the leaf `node` and the bound from below `lower`.
descend_boxes <- function(searcher, tree, query, m, upper) {
  cand <- list(q = seq_len(m), node = rep(1L, m), lower = rep(0, m))
  leaves <- list()
  repeat {
    inner <- !is.na(tree$child[cand$node])
    leaves[[length(leaves) + 1L]] <- lapply(cand, `[`, !inner)
    if (!any(inner)) break
    q <- rep(cand$q[inner], each = 2L)
    node <- rep(tree$child[cand$node[inner]], each = 2L) + c(0L, 1L)
    lower <- searcher$lower(tree, query, q, node)
    kept <- lower <= upper[q]
    cand <- list(q = q[kept], node = node[kept], lower = lower[kept])
  }
  lapply(c(q = "q", node = "node", lower = "lower"), function(e) {
    unlist(lapply(leaves, `[[`, e), use.names = FALSE)
  })
}

# The pairs whose distance is at most their target's bound.
within_bounds <- function(pairs, upper) {
  kept <- pairs$d <= upper[pairs$q]
  lapply(pairs, `[`, kept)
}

# The k-th smallest of `value` per target `q` (1 to m); Inf with fewer.
kth_smallest <- function(q, value, m, k) {
  out <- rep(Inf, m)
  if (length(q) < k) {
    return(out)
  }
  o <- order(q, value)
  q <- q[o]
  rank <- sequence(tabulate(q, m))
  at <- rank == k
  out[q[at]] <- value[o][at]
  out
}

# Per target, the position in `released` of the k-th of the pairs found in
# order of distance, then position, where its distance is the bound
# `upper`; Inf otherwise.
kth_row <- function(pairs, m, k, upper) {
  out <- rep(Inf, m)
  o <- order(pairs$q, pairs$d, pairs$row)
  q <- pairs$q[o]
  at <- sequence(tabulate(q, m)) == k
  at[at] <- pairs$d[o][at] == upper[q[at]]
  out[q[at]] <- pairs$row[o][at]
  out
}

# From the pairs found, per target the rows at or below its k-th smallest
# distance (all with `ties`, otherwise the first k) in order of distance,
# then position, and their distances.
choose_closest <- function(found, m, k, ties) {
  kept <- found$d <= found$upper[found$q]
  q <- found$q[kept]
  row <- found$row[kept]
  d <- found$d[kept]
  o <- order(q, d, row)
  q <- q[o]
  row <- row[o]
  d <- d[o]
  rank <- sequence(tabulate(q, m))
  if (ties) {
    kth <- rep(Inf, m)
    at <- rank == k
    kth[q[at]] <- d[at]
    kept <- d <= kth[q]
  } else {
    kept <- rank <= k
  }
  # the targets' numbers as a factor, made directly: factor() would match
  # them as text
  by <- structure(as.integer(q[kept]), levels = as.character(seq_len(m)), class = "factor")
  list(rows = unname(split(row[kept], by)), distance = unname(split(d[kept], by)))
}

# A progress reporter for an attack of `steps` steps, labelled `label`
# (the attack's name): a function to call with the steps done since its last
# call. It reports through progressr, whose handlers decide whether and how
# progress is shown, and only once the attack has run for
# getOption("nivalto.progress_after", 2) seconds, so that short attacks say
# nothing.
attack_progress <- function(label, steps, envir = parent.frame()) {
  force(envir)
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(amount = 1) invisible(NULL))
  }
  started <- proc.time()[["elapsed"]]
  after <- getOption("nivalto.progress_after", 2)
  done <- 0
  report <- NULL
  function(amount = 1) {
    if (is.null(report)) {
      done <<- done + amount
      if (proc.time()[["elapsed"]] - started < after) {
        return(invisible(NULL))
      }
      report <<- progressr::progressor(steps = steps, label = label, envir = envir)
      amount <- done
    }
    report(amount = amount, message = label)
    invisible(NULL)
  }
}

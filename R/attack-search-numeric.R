# The Euclidean and Mahalanobis side of the attacks' search: bounds from
# below on the distances of a node's rows from its box, and the pairwise
# routine for the distances of the rows themselves.

# The searcher (see attack_searcher()) for a numeric metric, on the
# original's centre and spread.
numeric_searcher <- function(compared, metric, standardise, cov) {
  prepared <- prepare_numeric(compared, standardise, metric == "mahalanobis", cov)
  m <- prepared$matrices
  covariance <- prepared$cov
  # The routine is called directly, without the wrapper's checks of shapes
  # and types, which hold here; the Mahalanobis one keeps the wrapper's
  # account of a covariance that cannot be inverted.
  pairwise <- function(x, y) {
    if (metric == "euclidean") {
      return(call_routine("_nivalto_euc_dist", list(x, y)))
    }
    singular_as_error(naming_solve(
      call_routine("_nivalto_mah_dist", list(x, y, covariance)), entry_call()
    ), covariance)
  }
  # rows with a missing or infinite value have no distance to any target
  finite <- function(x) {
    x[!is.finite(rowSums(x)), ] <- NA_real_
    lapply(seq_len(ncol(x)), function(j) x[, j])
  }
  scale <- bound_scale(metric, covariance, ncol(m$released))
  trees <- new.env(parent = emptyenv()) # nolint: object_usage_linter. Filled below.
  list(
    columns = colnames(m$original), dropped = prepared$dropped, n = nrow(m$released),
    # as in dcr(), a target with a missing or infinite value has no distance
    usable = lapply(m, function(x) is.finite(rowSums(x))),
    tree = function(leaf) {
      key <- as.character(leaf)
      if (is.null(trees[[key]])) {
        coords <- finite(m$released)
        tree <- search_tree(coords, rep(FALSE, length(coords)), leaf)
        tree$boxes <- tree_boxes(tree, coords)
        tree$released <- m$released[tree$perm, , drop = FALSE]
        trees[[key]] <- tree
      }
      trees[[key]]
    },
    query = function(part, targets) {
      x <- m[[part]][targets, , drop = FALSE]
      list(matrix = x, coords = finite(x))
    },
    lower = function(tree, query, q, node) {
      numeric_lower(tree$boxes, query$coords, q, node, scale)
    },
    # The pairs of the targets `q` and the rows of their nodes `node` whose
    # distance is finite and at most the target's `limit`: a call of the
    # pairwise routine per node, for all its targets.
    pairs_of = function(tree, query, q, node, limit) {
      if (!length(q)) {
        return(bind_pairs(list()))
      }
      # a call per node, of at most about four million distances
      per_call <- max(1, 2^22 %/% max(tree$hi[node] - tree$lo[node] + 1L))
      o <- order(node)
      q <- q[o]
      node <- node[o]
      part <- sequence(tabulate(match(node, unique(node)))) %/% (per_call + 1)
      calls <- split(seq_along(q), list(node, part), drop = TRUE)
      out <- lapply(calls, function(j) {
        who <- q[j]
        rows <- list(lo = tree$lo[[node[[j[[1L]]]]]], hi = tree$hi[[node[[j[[1L]]]]]])
        size <- rows$hi - rows$lo + 1L
        d <- pairwise(
          tree$released[seq.int(rows$lo, rows$hi), , drop = FALSE],
          query$matrix[who, , drop = FALSE]
        )
        kept <- which(d <= rep(limit[who], each = size) & is.finite(d))
        list(
          q = who[(kept - 1L) %/% size + 1L],
          row = tree$perm[rows$lo + (kept - 1L) %% size], d = d[kept]
        )
      })
      bind_pairs(out)
    }
  )
}

# Bounds from below on the distances of targets `q` to the rows of nodes
# `node` (one of each per pair of the two vectors), given the nodes' boxes
# at one depth: the Euclidean distance to the nearest point of the box,
# summed in the routine's order. Rounded operations are monotone, so it
# never exceeds the routine's distance of any pair of the node; `scale`
# turns it into a bound of the Mahalanobis distance (see bound_scale()). A
# node without a row of finite values is out of reach (Inf).
numeric_lower <- function(boxes, query, q, node, scale) {
  total <- numeric(length(q))
  for (j in seq_along(query)) {
    box <- boxes$columns[[j]]
    b <- query[[j]][q]
    gap <- pmax(box$lo[node] - b, b - box$hi[node], 0)
    total <- total + gap * gap
  }
  lower <- if (scale == 1) sqrt(total) else sqrt(scale * total) * (1 - 1e-9)
  lower[is.na(lower)] <- if (scale > 0) Inf else 0
  if (scale <= 0) lower[] <- 0
  lower
}

# The factor that turns the squared Euclidean distance of two rows into a
# bound from below on their squared Mahalanobis distance as the routine
# computes it: the smallest eigenvalue of the inverse's symmetric part, less
# generous allowances for its own error and for the routine's rounding
# (which is within a small multiple of p times the unit roundoff times the
# form of the inverse's absolute values). 1 for the Euclidean distance; 0,
# no bound, where the allowances leave nothing or the routine would invert
# with a `solve` of the user's.
bound_scale <- function(metric, cov, p) {
  if (metric == "euclidean") {
    return(1)
  }
  # the routine inverts with the `solve` it finds; another than base's
  # could return anything
  if (own_solve_visible()) {
    return(0)
  }
  inverse <- tryCatch(solve(cov), error = function(e) NULL)
  if (is.null(inverse) || !all(is.finite(inverse))) {
    return(0)
  }
  symmetric <- (inverse + t(inverse)) / 2
  smallest <- min(eigen(symmetric, symmetric = TRUE, only.values = TRUE)$values)
  allowance <- (100 + 8 * p) * p * .Machine$double.eps * sqrt(sum(inverse * inverse))
  max(0, smallest - allowance)
}

# A spatial order of the released rows for the attacks' search: a k-d tree
# kept as a permutation, whose nodes are runs of positions in that order.
# The order only decides which rows the search looks at together; every
# distance the search reports is computed pair by pair, so the rows found
# do not depend on it.

# The tree over `coords`, a list of columns of one length (NA where a row has
# no value), of which those flagged in `categorical` hold codes. Nodes of
# more than `leaf` rows are split on the column where their rows spread most
# (the standard deviation of a number, the chance that two rows differ for a
# category), at the change of value nearest to their middle, so that equal
# values stay on one side and a row equal to a released one falls in its
# leaf; missing values sort last. Returns the permutation `perm` and per
# node (the root is node 1) its positions `lo` to `hi`, its `parent`, its
# first child `child` (the second is the next node; NA for a leaf), and the
# split's `column` and `value` (the first key of the right child; `to_na`
# when the right child holds the missing keys).
search_tree <- function(coords, categorical, leaf) {
  n <- length(coords[[1L]])
  perm <- seq_len(n)
  tree <- list(
    lo = 1L, hi = n, parent = NA_integer_, child = NA_integer_, depth = 0L,
    column = NA_integer_, value = NA_real_, to_na = FALSE
  )
  open <- if (n > leaf) 1L else integer(0)
  while (length(open)) {
    lo <- tree$lo[open]
    size <- tree$hi[open] - lo + 1L
    at <- sequence(size, from = lo)
    group <- rep(seq_along(open), size)
    # the spreads from about 64 rows of a node, evenly spaced
    step <- pmax(1L, size %/% 64L)
    taken <- sequence(size %/% step, from = lo, by = step)
    counted <- size %/% step
    sampled <- perm[taken]
    spread <- vapply(seq_along(coords), function(c) {
      x <- coords[[c]][sampled]
      if (categorical[[c]]) {
        node_mismatch(x, rep(seq_along(open), counted), length(open))
      } else {
        node_spread(x, counted)
      }
    }, numeric(length(open)))
    spread <- matrix(spread, nrow = length(open))
    column <- max.col(spread, ties.method = "first")
    # nodes of equal rows are halved where they stand
    flat <- rowSums(spread) == 0
    rows <- perm[at]
    key <- rep(0, length(at))
    by_column <- column
    by_column[flat] <- 0L
    chosen <- split(seq_along(at), by_column[group])
    for (c in setdiff(names(chosen), "0")) {
      key[chosen[[c]]] <- coords[[as.integer(c)]][rows[chosen[[c]]]]
    }
    o <- order(group, key, na.last = TRUE)
    perm[at] <- rows[o]
    key <- key[o]
    split <- split_points(key, group, size, flat)
    right <- lo + split$left
    k <- length(tree$lo)
    first <- k + 2L * seq_along(open) - 1L
    tree$child[open] <- first
    tree$column[open] <- ifelse(flat, NA_integer_, column)
    tree$value[open] <- split$value
    tree$to_na[open] <- split$to_na
    added <- as.vector(rbind(seq_along(open), seq_along(open)))
    tree$lo <- c(tree$lo, as.vector(rbind(lo, right)))
    tree$hi <- c(tree$hi, as.vector(rbind(right - 1L, tree$hi[open])))
    tree$parent <- c(tree$parent, open[added])
    tree$depth <- c(tree$depth, tree$depth[open[added]] + 1L)
    tree$child <- c(tree$child, rep(NA_integer_, length(added)))
    tree$column <- c(tree$column, rep(NA_integer_, length(added)))
    tree$value <- c(tree$value, rep(NA_real_, length(added)))
    tree$to_na <- c(tree$to_na, rep(FALSE, length(added)))
    new <- k + seq_along(added)
    open <- new[tree$hi[new] - tree$lo[new] + 1L > leaf]
  }
  c(tree, list(perm = perm, n = n, leaf = leaf))
}

# Where each node's sorted keys are split: the number of rows of its left
# child, at the change of key nearest to the middle (a node of equal rows,
# `flat`, is halved), and the first key of the right child (`value`, NA with
# `to_na` where the right child starts with the missing keys).
split_points <- function(key, group, size, flat) {
  groups <- length(size)
  middle <- size %/% 2L
  starts <- cumsum(c(0L, size[-groups]))
  pivot <- key[starts + middle + 1L][group]
  missing <- is.na(key)
  # keys before the pivot's run of equal keys, and up to its end
  below <- tabulate(group[!missing & (is.na(pivot) | key < pivot)], groups)
  upto <- below + tabulate(group[if (any(missing)) {
    ifelse(is.na(pivot), missing, !missing & key == pivot)
  } else {
    key == pivot
  }], groups)
  # a split before the pivot's run of equal keys, or after it
  before_ok <- below > 0L
  after_ok <- upto < size
  after <- after_ok & (!before_ok | (upto - middle) < (middle - below))
  left <- ifelse(after, upto, below)
  left[flat | (!before_ok & !after_ok)] <- middle[flat | (!before_ok & !after_ok)]
  first_right <- key[starts + left + 1L]
  list(
    left = as.integer(left),
    value = ifelse(flat, NA_real_, first_right),
    to_na = !flat & is.na(first_right)
  )
}

# Standard deviation of the values of each run of positions, the runs of
# lengths `size` one after the other (0 for a run with fewer than two
# values), from running sums.
node_spread <- function(x, size) {
  observed <- !is.na(x)
  x[!observed] <- 0
  ends <- cumsum(size) + 1
  starts <- ends - size
  count <- cumsum(c(0, observed))
  sum1 <- cumsum(c(0, x))
  sum2 <- cumsum(c(0, x * x))
  k <- count[ends] - count[starts]
  s1 <- sum1[ends] - sum1[starts]
  s2 <- sum2[ends] - sum2[starts]
  variance <- (s2 - s1 * s1 / k) / k
  variance[k < 2 | !is.finite(variance)] <- 0
  sqrt(pmax(variance, 0))
}

# Chance that two values of each group differ (Gini's impurity), from the
# counts of each code (with many codes they are folded into 64), weighed
# down where a group holds more than four codes.
node_mismatch <- function(code, group, groups) {
  observed <- !is.na(code)
  code <- code[observed]
  group <- group[observed]
  levels <- if (length(code)) max(code) else 1
  if (levels * groups > 4e6) {
    code <- code %% 64 + 1
    levels <- 65
  }
  counts <- tabulate((group - 1) * levels + code, groups * levels)
  dim(counts) <- c(levels, groups)
  total <- colSums(counts)
  out <- 1 - colSums(counts * counts) / (total * total)
  out[total < 2] <- 0
  # a split separates few codes into constant halves, whose boxes then bound
  # the term by 1; many codes stay mixed on both sides, and the rows closest
  # to a target rarely share its code anyway
  out * pmin(1, 4 / pmax(1, colSums(counts > 0)))
}

# The leaf each target falls in, following the splits down from the root.
tree_leaves <- function(tree, coords) {
  m <- length(coords[[1L]])
  node <- rep(1L, m)
  inner <- which(!is.na(tree$child[node]))
  while (length(inner)) {
    at <- node[inner]
    column <- tree$column[at]
    key <- rep(NA_real_, length(inner))
    for (c in unique(column[!is.na(column)])) {
      chosen <- !is.na(column) & column == c
      key[chosen] <- coords[[c]][inner[chosen]]
    }
    right <- ifelse(tree$to_na[at], is.na(key), !is.na(key) & key >= tree$value[at])
    right[is.na(column)] <- FALSE
    node[inner] <- tree$child[at] + right
    inner <- inner[!is.na(tree$child[node[inner]])]
  }
  node
}

# Per node, the smallest and largest value of its rows in each column of
# `values` (in the rows' order) and how many of its rows have one
# (`observed`); with `masks` (from code_bits()), per column of codes a
# matrix of integer bit sets, a word per column, of the codes its rows hold;
# its number of rows (`rows`), of rows with a value in some column (`held`)
# and its first row in the rows' order (`first`). Leaves are read in one
# pass of at most `leaf` steps, inner nodes from their children, the
# deepest first.
tree_boxes <- function(tree, values, masks = NULL) {
  leaves <- which(is.na(tree$child))
  size <- tree$hi[leaves] - tree$lo[leaves] + 1L
  at <- sequence(size, from = tree$lo[leaves])
  slot <- matrix(NA_integer_, tree$leaf, length(leaves))
  slot[cbind(sequence(size), rep(seq_along(leaves), size))] <- at
  inner <- rev(which(!is.na(tree$child)))
  fill <- function(leaf_values, combine) {
    out <- rep(NA, length(tree$lo))
    storage.mode(out) <- storage.mode(leaf_values)
    out[leaves] <- leaf_values
    # the deepest inner nodes first: their children are made before them
    for (chunk in split(inner, cumsum(c(TRUE, diff(tree$depth[inner]) != 0)))) {
      first <- tree$child[chunk]
      out[chunk] <- combine(out[first], out[first + 1L])
    }
    out
  }
  rows_of <- function(x) {
    x <- x[tree$perm][slot]
    dim(x) <- dim(slot)
    lapply(seq_len(nrow(slot)), function(i) x[i, ])
  }
  columns <- lapply(values, function(x) {
    by_row <- rows_of(x)
    list(
      lo = fill(do.call(pmin, c(by_row, na.rm = TRUE)), function(a, b) pmin(a, b, na.rm = TRUE)),
      hi = fill(do.call(pmax, c(by_row, na.rm = TRUE)), function(a, b) pmax(a, b, na.rm = TRUE)),
      observed = fill(Reduce(`+`, lapply(by_row, function(v) as.double(!is.na(v)))), `+`)
    )
  })
  # a leaf's set of codes in a word is the sum of its distinct bits there
  leaf_of <- integer(tree$n)
  leaf_of[tree$perm[at]] <- rep(seq_along(leaves), size)
  bits <- lapply(masks, function(coding) {
    width <- 31L * coding$words
    held <- !is.na(coding$place)
    key <- unique((leaf_of[held] - 1) * width + coding$place[held])
    place <- key %% width
    cell <- (place %/% 31L) * length(leaves) + key %/% width + 1
    sums <- rowsum(2^(place %% 31L), cell)
    words <- matrix(0L, length(leaves), coding$words)
    words[as.integer(rownames(sums))] <- as.integer(sums)
    vapply(seq_len(coding$words), function(w) fill(words[, w], bitwOr), integer(length(tree$lo)))
  })
  bits <- lapply(bits, matrix, nrow = length(tree$lo))
  # rows with a value in some column, and the first row in `released`
  held <- Reduce(`|`, lapply(values, function(x) !is.na(x)))
  list(
    columns = columns, masks = bits, rows = as.double(tree$hi - tree$lo + 1L),
    held = fill(Reduce(`+`, lapply(rows_of(as.double(held)), function(v) {
      ifelse(is.na(v), 0, v)
    })), `+`),
    first = fill(do.call(pmin, c(rows_of(seq_len(tree$n)), na.rm = TRUE)), pmin)
  )
}

# The bit of each code in a set of 31-bit integer words (at most 32, codes
# beyond folded onto them, which only weakens the test): its `place` among
# all bits, its `word` and `bit` per value, `words` in all.
code_bits <- function(code, levels) {
  words <- max(1L, min(32L, as.integer(ceiling(levels / 31))))
  place <- (code - 1L) %% (31L * words)
  list(
    words = words, place = place, word = place %/% 31L + 1L,
    bit = bitwShiftL(1L, place %% 31L)
  )
}

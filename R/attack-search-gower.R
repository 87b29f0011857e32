# The Gower side of the attacks' search: bounds from below on the distances
# of a node's rows, and the distances of pairs of rows, both summed in R in
# the routine's order on the original's ranges.

# The searcher (see attack_searcher()) for the Gower distance on the
# compared columns.
gower_searcher <- function(compared, columns, na) {
  coding <- gower_coding(compared, na)
  reference <- gower_frame(compared$released, coding, "reference")
  queries <- lapply(compared, gower_frame, coding = coding, role = "query")
  codes <- gower_codes(reference, queries)
  numeric <- vapply(reference, is.double, logical(1))
  # the routine's order of the terms: numbers first, then categories
  terms <- names(reference)[order(!numeric)]
  # the tree's coordinates: numbers on the original's range, codes
  coordinates <- function(cols) {
    lapply(names(cols), function(column) {
      x <- as.double(cols[[column]])
      range <- coding$ranges[column]
      if (!numeric[[column]] || !(is.finite(range) && range > 0)) {
        return(if (numeric[[column]]) x * 0 else x)
      }
      x / range
    })
  }
  # the codes' bits in the boxes' sets of codes
  levels <- vapply(names(reference), function(column) {
    if (numeric[[column]]) {
      return(0)
    }
    max(vapply(codes, function(cols) max(0, cols[[column]], na.rm = TRUE), numeric(1)))
  }, numeric(1))
  bits <- function(cols) {
    lapply(names(cols)[!numeric], function(column) code_bits(cols[[column]], levels[[column]]))
  }
  trees <- new.env(parent = emptyenv()) # nolint: object_usage_linter. Filled below.
  list(
    columns = columns, dropped = NULL, n = nrow(reference),
    usable = attack_usable(reference, queries, na),
    tree = function(leaf) {
      key <- as.character(leaf)
      if (is.null(trees[[key]])) {
        tree <- search_tree(coordinates(codes$reference), !numeric, leaf)
        tree$boxes <- tree_boxes(tree, codes$reference, stats::setNames(
          bits(codes$reference), names(reference)[!numeric]
        ))
        trees[[key]] <- tree
      }
      trees[[key]]
    },
    query = function(part, targets) {
      chosen <- lapply(codes[[part]], `[`, targets)
      list(
        codes = chosen, coords = coordinates(chosen),
        bits = stats::setNames(bits(chosen), names(reference)[!numeric])
      )
    },
    lower = function(tree, query, q, node) {
      gower_lower(tree$boxes, query, q, node, terms, numeric, coding)
    },
    # The pairs of the targets `q` and the rows of their nodes `node` whose
    # distance is at most the target's `limit`.
    pairs_of = function(tree, query, q, node, limit) {
      rows <- list(lo = tree$lo[node], hi = tree$hi[node])
      size <- rows$hi - rows$lo + 1L
      # about a million pairs at a time
      batch <- cumsum(as.double(size)) %/% 2^20
      out <- lapply(split(seq_along(q), batch), function(j) {
        at <- sequence(size[j], from = rows$lo[j])
        who <- rep(q[j], size[j])
        row <- tree$perm[at]
        d <- gower_pair_distances(codes$reference, query$codes, row, who, coding)
        kept <- which(d <= limit[who])
        list(q = who[kept], row = row[kept], d = d[kept])
      })
      bind_pairs(out)
    }
  )
}

# Bounds from below on the Gower distances of targets `q` to the rows of
# nodes `node` (one of each per pair of the two vectors), from the nodes'
# boxes (see tree_boxes()). A term is bounded by its value at the nearer end
# of the node's values (a number), or by 1 when the node holds no row with
# the target's code (a category), where every row of the node has a value;
# otherwise by 0. The bounds are summed in the routine's order, as
# gower_pair_distances() sums the terms, and divided by the most columns a
# pair can count: rounded operations are monotone, so a bound never exceeds
# the distance R computes for any pair of the node. A node without a usable
# column for the target is out of reach (Inf).
gower_lower <- function(boxes, query, q, node, terms, numeric, coding) {
  total <- numeric(length(q))
  count <- numeric(length(q))
  size <- boxes$rows[node]
  for (column in terms) {
    box <- boxes$columns[[column]]
    b <- query$codes[[column]][q]
    observed <- box$observed[node]
    term <- if (numeric[[column]]) {
      range <- coding$ranges[[column]]
      if (isTRUE(range == 0)) {
        numeric(length(q))
      } else {
        pmax(box$lo[node] - b, b - box$hi[node], 0) / range
      }
    } else {
      bit <- query$bits[[column]]
      held <- boxes$masks[[column]][cbind(node, bit$word[q])]
      (b < box$lo[node] | b > box$hi[node] | bitwAnd(held, bit$bit[q]) == 0L) + 0
    }
    has <- !is.na(b)
    term[!(has & observed == size) | is.na(term)] <- 0
    total <- total + term
    count <- count + (has & observed > 0)
  }
  lower <- 1 - pmax(1 - total / count, 0)
  lower[count == 0] <- Inf
  lower
}

# Lists of pairs (`q`, `row`, `d`) as one.
bind_pairs <- function(parts) {
  parts <- unname(parts)
  list(
    q = as.integer(unlist(lapply(parts, `[[`, "q"), use.names = FALSE)),
    row = as.integer(unlist(lapply(parts, `[[`, "row"), use.names = FALSE)),
    d = as.double(unlist(lapply(parts, `[[`, "d"), use.names = FALSE))
  )
}

# Targets with a distance to some released row: for Gower, those with an
# observed column that the released data observe too.
attack_usable <- function(reference, queries, na) {
  observed <- names(reference)[vapply(reference, function(col) !all(is.na(col)), logical(1))]
  lapply(queries, function(query) {
    if (na == "category" || length(observed) == 0L) {
      return(rep(na == "category", nrow(query)))
    }
    Reduce(`|`, lapply(query[observed], Negate(is.na)))
  })
}

# The routine's columns as R compares them pair by pair: numbers as they
# are, text as integer codes shared by the released data and the targets,
# so that equal codes are equal texts.
gower_codes <- function(reference, queries) {
  out <- c(list(reference = as.list(reference)), lapply(queries, as.list))
  for (column in names(reference)[!vapply(reference, is.double, logical(1))]) {
    labels <- unique(unlist(lapply(out, function(frame) frame[[column]]), use.names = FALSE))
    for (part in names(out)) {
      text <- out[[part]][[column]]
      out[[part]][[column]] <- ifelse(is.na(text), NA_integer_, match(text, labels))
    }
  }
  out
}

# Gower distances of the pairs of rows `row` of `reference` and `q` of
# `query`, both lists of columns from gower_codes(), summed in the routine's
# order on the original's ranges: numeric terms first, in column order, then
# categorical ones; NA where a pair has no usable column or a missing
# similarity. A term left out of a pair is added as 0, which leaves the sum
# as it was.
gower_pair_distances <- function(reference, query, row, q, coding) {
  total <- numeric(length(row))
  count <- 0
  numeric_columns <- vapply(reference, is.double, logical(1))
  for (column in names(reference)[order(!numeric_columns)]) {
    a <- reference[[column]][row]
    b <- query[[column]][q]
    term <- if (!numeric_columns[[column]]) {
      (a != b) + 0
    } else if (isTRUE(coding$ranges[[column]] == 0)) {
      numeric(length(row))
    } else {
      abs(a - b) / coding$ranges[[column]]
    }
    if (anyNA(a) || anyNA(b)) {
      usable <- !is.na(a) & !is.na(b)
      term[!usable] <- 0
      count <- count + usable
    } else {
      count <- count + 1
    }
    total <- total + term
  }
  similarity <- 1 - total / count
  similarity[count == 0 | is.na(similarity)] <- NA_real_
  1 - pmax(similarity, 0)
}

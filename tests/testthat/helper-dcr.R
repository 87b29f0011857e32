# Plain reference of the Gower distance to the closest record with the
# numeric ranges taken from a third frame (`scale`), written from the
# definition with scalar loops: numeric terms first, in column order, then
# categorical ones. With na = "category" a missing value equals a missing
# value (term 0) and differs from an observed one (term 1), in place.
ref_gower_dcr <- function(reference, query, scale = reference, na = "ignore") {
  numeric <- names(reference)[vapply(reference, is.numeric, logical(1))]
  text <- setdiff(names(reference), numeric)
  ranges <- vapply(numeric, function(column) {
    v <- scale[[column]][!is.na(scale[[column]])]
    if (length(v) < 2) 0 else max(v) - min(v)
  }, numeric(1))
  out <- numeric(nrow(query))
  for (i in seq_len(nrow(query))) {
    best <- -1
    for (j in seq_len(nrow(reference))) {
      s <- 0
      count <- 0
      for (column in numeric) {
        a <- reference[[column]][j]
        b <- query[[column]][i]
        if (!is.na(a) && !is.na(b)) {
          r <- ranges[[column]]
          s <- s + if (r == 0) 0 else abs(a - b) / r
          count <- count + 1
        } else if (na == "category") {
          s <- s + if (is.na(a) && is.na(b)) 0 else 1
          count <- count + 1
        }
      }
      for (column in text) {
        u <- as.character(reference[[column]][j])
        v <- as.character(query[[column]][i])
        if (!is.na(u) && !is.na(v)) {
          s <- s + (u != v)
          count <- count + 1
        } else if (na == "category") {
          s <- s + if (is.na(u) && is.na(v)) 0 else 1
          count <- count + 1
        }
      }
      if (count > 0) {
        similarity <- 1 - s / count
        if (!is.na(similarity) && similarity > best) best <- similarity
      }
    }
    out[i] <- 1 - max(best, 0)
  }
  out
}

# Plain nearest-row Euclidean distances, with the closest rows and the
# second smallest distance, for closest_records().
ref_closest <- function(x, y) {
  lapply(seq_len(nrow(x)), function(i) {
    d <- sqrt(colSums((t(y) - x[i, ])^2))
    d[is.na(d)] <- Inf
    sorted <- sort(d)
    list(best = sorted[[1]], second = sorted[[2]], ties = which(d == sorted[[1]]))
  })
}

# Fixtures and plain references of the singling-out tests.

# A small population: whole numbers with ties, a rounded income, a factor,
# a category with a rare level, a logical, a precise score, a category of
# many levels (half of them held by one row) and a column with missing
# values.
singling_population <- function(n, seed) {
  withr::with_seed(seed, data.frame(
    age = sample(18:90, n, replace = TRUE),
    income = round(stats::rlnorm(n, 10, 0.5), -2),
    sex = factor(sample(c("F", "M"), n, replace = TRUE)),
    region = sample(c("north", "south", "east", "west", "isle"), n,
      replace = TRUE, prob = c(0.3, 0.3, 0.2, 0.17, 0.03)
    ),
    member = sample(c(TRUE, FALSE), n, replace = TRUE),
    score = round(stats::rnorm(n), 3),
    street = sample(sprintf("s%03d", 1:300), n, replace = TRUE),
    zip = ifelse(stats::runif(n) < 0.05, NA, sample(100:130, n, replace = TRUE)),
    stringsAsFactors = FALSE
  ))
}

# The rows of `data` that each predicate (the rows of `clauses` with its
# number) matches, read from the predicate's own text: values parse back
# as R constants, ordered factors are compared by level and a missing value
# meets only "is missing".
ref_matches <- function(data, clauses, n) {
  lapply(seq_len(n), function(i) {
    ok <- rep(TRUE, nrow(data))
    for (k in which(clauses$predicate == i)) {
      x <- data[[clauses$column[[k]]]]
      op <- clauses$operator[[k]]
      if (op == "is missing") {
        ok <- ok & is.na(x)
        next
      }
      value <- eval(parse(text = clauses$value[[k]]))
      if (is.ordered(x) && op != "==") {
        value <- match(value, levels(x))
        x <- as.integer(x)
      }
      hit <- switch(op,
        "==" = as.character(x) == as.character(value),
        ">=" = x >= value,
        "<=" = x <= value
      )
      ok <- ok & !is.na(hit) & hit
    }
    which(ok)
  })
}

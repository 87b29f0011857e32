# Several attacks in one call: one result per secret, split and k, each the
# same as the call for it alone, from shared searches; c() joins results.

pop <- attack_population(160, seed = 6)
original <- pop[1:80, ]
holdout <- pop[81:160, ]
released <- rbind(original[1:30, ], attack_population(50, seed = 9))

# a result without its record of the run, which names the call
bare <- function(x) {
  x$conditions <- NULL
  x$inputs <- NULL
  x
}

# Counts the searches of released rows made while `expr` runs.
count_searches <- function(expr) {
  seen <- new.env()
  seen$calls <- 0L
  suppressMessages(trace("closest_released",
    tracer = function() assign("calls", seen$calls + 1L, envir = seen),
    where = asNamespace("nivalto"), print = FALSE
  ))
  on.exit(suppressMessages(untrace("closest_released", where = asNamespace("nivalto"))))
  force(expr)
  seen$calls
}

test_that("several secrets give the attacks of one secret each, from one search", {
  secrets <- c("s", "g", "w")
  searches <- count_searches(
    both <- suppressMessages(inference_risk(original, released, holdout, secrets,
      known = c("x", "y", "z"), n_attacks = 50
    ))
  )
  expect_s3_class(both, "nivalto_attacks")
  expect_identical(names(both$attacks), sprintf("inference of '%s'", secrets))
  # one search of the main targets and one of the control targets
  expect_identical(searches, 2L)
  for (i in seq_along(secrets)) {
    alone <- suppressMessages(inference_risk(original, released, holdout, secrets[[i]],
      known = c("x", "y", "z"), n_attacks = 50
    ))
    expect_identical(bare(both$attacks[[i]]), bare(alone), label = secrets[[i]])
  }
  s <- summary(both)
  expect_identical(nrow(s), 3L)
  expect_identical(s$secret, secrets)
})

test_that("by default each secret is guessed from the columns that are no secret", {
  res <- suppressMessages(inference_risk(original, released, holdout, c("s", "g"), n_attacks = 30))
  expect_identical(res$attacks[[1]]$columns, c("x", "y", "h", "w", "z"))
  expect_identical(res$attacks[[2]]$columns, res$attacks[[1]]$columns)
})

test_that("several splits and k give the attacks of each alone, one search per column set", {
  a <- list(c("x", "g"), c("x", "g"), c("z", "h"))
  b <- list(c("y", "w"), c("z", "h"), c("y", "w"))
  k <- c(1, 3)
  searches <- count_searches(
    res <- suppressMessages(linkage_risk(original, released, holdout, a, b, k = k, n_attacks = 40))
  )
  # the sets x-g, y-w and z-h, each for the main and the control targets
  expect_identical(searches, 6L)
  expect_length(res$attacks, 6L)
  i <- 0L
  for (split in seq_along(a)) {
    for (kk in k) {
      i <- i + 1L
      alone <- suppressMessages(
        linkage_risk(original, released, holdout, a[[split]], b[[split]], k = kk, n_attacks = 40)
      )
      expect_identical(bare(res$attacks[[i]]), bare(alone), label = sprintf(
        "split %d, k = %d",
        split, kk
      ))
    }
  }
  pairs <- suppressMessages(linkage_risk(original, released, holdout, Map(list, a, b),
    k = k,
    n_attacks = 40
  ))
  expect_identical(bare(pairs), bare(res))
})

test_that("c() joins attacks and sets into one set with their records", {
  inference <- suppressMessages(inference_risk(original, released, holdout, c("s", "g"),
    n_attacks = 20
  ))
  linkage <- suppressWarnings(suppressMessages(
    linkage_risk(original, released, original, "x", "y", n_attacks = 20)
  ))
  joined <- c(inference, linkage)
  expect_s3_class(joined, "nivalto_attacks")
  expect_identical(summary(joined)$attack, c("inference", "inference", "linkage"))
  expect_identical(joined$conditions, rbind(inference$conditions, linkage$conditions))
  expect_identical(nrow(joined$inputs), 4L)
  expect_error(c(linkage, summary(linkage)), "Only attack results", class = "nivalto_error_input")
})

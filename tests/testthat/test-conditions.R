# One scheme for the errors of the R functions: classes
# nivalto_error_<kind>, nivalto_error, error, condition, and the call of the
# function the user called, however deep the check that failed.

frame <- data.frame(a = c(1, 2, 4), b = c(0, 1, 1))

kinds_of <- function(kind) c(paste0("nivalto_error_", kind), "nivalto_error", "error", "condition")

test_that("every refusal has the package's classes and the user's call", {
  report <- suppressMessages(dcr(frame, frame[1:2, ], metric = "euclidean"))
  attack <- suppressWarnings(linkage_risk(frame, frame, frame, "a", "b", n_attacks = 2))
  cases <- list(
    columns_differ = list(quote(euc_dist(diag(2), diag(3))), "shape", "euc_dist"),
    character_matrix = list(quote(euc_dist_min("a", diag(2))), "type", "euc_dist_min"),
    plain_vector = list(quote(euc_dist(1:4, diag(2))), "type", "euc_dist"),
    cov_too_big = list(quote(mah_dist(diag(2), diag(2), diag(3))), "shape", "mah_dist"),
    cov_not_a_matrix = list(quote(mah_dist_min(diag(2), diag(2), 1)), "type", "mah_dist_min"),
    data2_narrower = list(quote(min_gower(frame, frame[, 1, drop = FALSE])), "shape", "min_gower"),
    data2_text_for_numbers = list(
      quote(min_gower(frame, data.frame(a = "1", b = 0))), "columns", "min_gower"
    ),
    date_opposite_number = list(
      quote(min_gower(data.frame(d = as.Date("2024-01-01")), data.frame(d = 1))),
      "columns", "min_gower"
    ),
    result_too_large = list(
      quote(euc_dist(matrix(0, 5e6, 1), matrix(0, 5e6, 1))), "memory", "euc_dist"
    ),
    dcr_metric = list(quote(dcr(frame, frame, metric = "manhattan")), "input", "dcr"),
    dcr_no_rows = list(quote(dcr(frame, frame[0, ])), "input", "dcr"),
    dcr_no_column = list(quote(dcr(frame, frame, columns = "z")), "input", "dcr"),
    closest_not_a_report = list(quote(closest_records(frame)), "input", "closest_records"),
    plot_type = list(quote(plot(report, type = "pie")), "input", "plot"),
    attack_holdout_omitted = list(
      quote(inference_risk(frame, frame, secret = "a")), "input",
      "inference_risk"
    ),
    attack_bad_k = list(
      quote(linkage_risk(frame, frame, frame, "a", "b", k = -1)), "input",
      "linkage_risk"
    ),
    attack_join = list(quote(c(attack, 1)), "input", "c"),
    singling_mode = list(
      quote(singling_out_risk(frame, frame, mode = "both")), "input", "singling_out_risk"
    ),
    singling_columns = list(
      quote(singling_out_risk(frame, frame, frame, columns = "z")), "input", "singling_out_risk"
    )
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    cond <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(class(cond), kinds_of(case[[2]]), label = label)
    expect_identical(deparse(conditionCall(cond)[[1]]), case[[3]], label = label)
  }
})

test_that("checks made in R first say what the routines say", {
  cases <- list(
    columns_differ = list("_nivalto_euc_dist", diag(2), diag(3)),
    columns_differ_min = list("_nivalto_euc_dist_min", matrix(0, 0, 3), matrix(0, 1, 2)),
    character_x = list("_nivalto_euc_dist", matrix("a"), diag(1)),
    null_y = list("_nivalto_euc_dist_min", diag(1), NULL),
    array_x = list("_nivalto_euc_dist", array(0, c(1, 1, 1)), diag(1)),
    cov_rows = list("_nivalto_mah_dist", diag(2), diag(2), matrix(0, 3, 2)),
    cov_empty = list("_nivalto_mah_dist_min", matrix(0, 2, 0), matrix(0, 1, 0), diag(1)),
    cov_raw_vector = list("_nivalto_mah_dist", diag(2), diag(2), as.raw(1:4)),
    data2_narrower = list("_nivalto_min_gower_rcpp", frame, frame[, 1, drop = FALSE])
  )
  exported <- c(
    `_nivalto_euc_dist` = "euc_dist", `_nivalto_euc_dist_min` = "euc_dist_min",
    `_nivalto_mah_dist` = "mah_dist", `_nivalto_mah_dist_min` = "mah_dist_min",
    `_nivalto_min_gower_rcpp` = "min_gower"
  )
  for (label in names(cases)) {
    routine <- cases[[label]][[1]]
    args <- cases[[label]][-1]
    k <- if (grepl("gower", routine, fixed = TRUE)) list(1L)
    direct <- tryCatch(do.call(dot_call, c(list(routine), args, k)), error = identity)
    checked <- tryCatch(do.call(exported[[routine]], args), error = identity)
    expect_identical(conditionMessage(checked), conditionMessage(direct), label = label)
    expect_s3_class(direct, "C++Error")
    expect_s3_class(checked, "nivalto_error")
  }
})

test_that("a value of a user's solve that is no numeric matrix is named", {
  x <- matrix(c(0, 1, 1, 0), 2)
  cases <- list(
    vector = list(function(a) c(1, 0, 0, 1), "Not a matrix."),
    character = list(
      function(a) matrix("1", 2, 2),
      "Not compatible with requested type: [type=character; target=double]."
    )
  )
  for (label in names(cases)) {
    with_global_solve(cases[[label]][[1]], {
      for (fun in c("mah_dist", "mah_dist_min")) {
        cond <- tryCatch(do.call(fun, list(x, x, diag(2))), error = identity)
        expect_identical(class(cond), kinds_of("solve"), label = paste(label, fun))
        expect_identical(
          conditionMessage(cond),
          paste(
            "The value returned by 'solve' cannot be used as the inverse of 'cov':",
            cases[[label]][[2]]
          ),
          label = paste(label, fun)
        )
        expect_identical(deparse(conditionCall(cond)[[1]]), fun, label = paste(label, fun))
      }
      # the routine itself keeps its own message and class
      direct <- tryCatch(dot_call("_nivalto_mah_dist", x, x, diag(2)), error = identity)
      expect_identical(conditionMessage(direct), cases[[label]][[2]], label = label)
      expect_s3_class(direct, "C++Error")
    })
  }
})

test_that("a warning about values compared inexactly has the package's classes", {
  # 2^53 + 1, which no double holds
  wide <- integer64_of_halves(2^21, 1)
  dim(wide) <- c(1L, 1L)
  cond <- tryCatch(euc_dist(wide, diag(1)), warning = identity)
  expect_identical(
    class(cond), c("nivalto_warning_precision", "nivalto_warning", "warning", "condition")
  )
  expect_identical(deparse(conditionCall(cond)[[1]]), "euc_dist")
})

test_that("the attacks' warnings have the classes their help page lists", {
  set.seed(1)
  original <- data.frame(x = rnorm(30), y = rnorm(30), s = sample(c("p", "q"), 30, TRUE))
  holdout <- data.frame(x = rnorm(30), y = rnorm(30), s = sample(c("p", "q"), 30, TRUE))
  cases <- list(
    holdout = quote(inference_risk(original, original, original, "s", n_attacks = 10)),
    attack = quote(inference_risk(original, transform(original, s = "r"), holdout, "s",
      n_attacks = 10
    )),
    attack_k = quote(linkage_risk(original, original, holdout, "x", "y", k = 10, n_attacks = 10)),
    # every released secret is "p": the closest row guesses as a random one does
    naive = quote(inference_risk(original, transform(holdout, s = "p"), holdout[30:1, ], "s",
      n_attacks = 10
    ))
  )
  for (kind in names(cases)) {
    classes <- character(0)
    withCallingHandlers(eval(cases[[kind]]), warning = function(w) {
      classes <<- c(classes, list(class(w)))
      invokeRestart("muffleWarning")
    })
    wanted <- c(paste0("nivalto_warning_", kind), "nivalto_warning", "warning", "condition")
    expect_true(list(wanted) %in% classes, label = kind)
  }
})

test_that("the singling-out attack without a holdout says so with the package's class", {
  cond <- tryCatch(singling_out_risk(frame, frame), message = identity)
  expect_identical(
    class(cond), c("nivalto_message_holdout", "nivalto_message", "message", "condition")
  )
})

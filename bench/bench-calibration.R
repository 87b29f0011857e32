# How often the verdicts are wrong, on real data they were not tuned on. Run
# with `make bench-calibration` (part of `make bench`); NIVALTO_BENCH_QUICK=1
# runs a few runs per case, NIVALTO_BENCH_CORES sets the cores (8).
# NIVALTO_BENCH_CALIBRATION_RUNS sets the runs of each dcr() case whose release
# never saw the original (300; 20 for releases with copies, 40 for a subgroup
# holdout), NIVALTO_BENCH_CALIBRATION_SKIP_DCR skips the dcr() block.
library(nivalto)

quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
cores <- as.integer(Sys.getenv("NIVALTO_BENCH_CORES", "8"))
unseen_runs <- as.integer(Sys.getenv("NIVALTO_BENCH_CALIBRATION_RUNS", "300"))

# ---- dcr(): the review's verdict and the ground it stands on -----------------
#
# Each run draws disjoint original, holdout and released rows of a data set.
# A release of fresh rows (what a perfect synthesiser gives), or of rows that
# never saw the original (each column drawn from an unseen sample; fresh rows
# plus noise), that the verdict calls nearer by any figure is a false alarm;
# leaky releases (exact copies of 1%, 2% and 5% of the rows, 5% copies with
# one column changed, 5% copies written to CSV and read back) that it calls
# nearer are detections. A holdout from another subgroup than the original
# (other years, the other sex) should be named (the population warning, and
# the review invalid), and on the clean random splits of the fresh releases
# neither holdout warning should fire. Every metric, at the default level.

dcr_data_sets <- function() {
  nhanes <- as.data.frame(NHANES::NHANES)
  list(
    diamonds = list(data = as.data.frame(ggplot2::diamonds), n = 2000L, group = function(d) {
      d$cut %in% c("Ideal", "Premium")
    }),
    flights = list(
      data = as.data.frame(nycflights13::flights)[c(
        "month", "day", "sched_dep_time", "dep_delay", "arr_delay", "air_time",
        "distance", "carrier", "origin", "dest"
      )],
      n = 2000L, group = function(d) d$month <= 6
    ),
    # Weight, Height and BMI are near-collinear
    nhanes = list(
      data = nhanes[c(
        "Gender", "Age", "Race1", "Education", "HHIncomeMid", "Weight", "Height", "BMI",
        "Pulse", "BPSysAve", "BPDiaAve", "TotChol", "SleepHrsNight", "PhysActive"
      )],
      n = 2000L, group = function(d) d$Gender == "female"
    ),
    wage = list(data = as.data.frame(ISLR::Wage), n = 700L, group = function(d) d$year <= 2005),
    # the id is left out of the comparison (the identifier case keeps it)
    pbc = list(data = as.data.frame(survival::pbc), n = 130L, group = NULL, exclude = "id")
  )
}

# Replaces the first `share` of the released rows by copies of random
# original rows; `change` then gives each copy another row's value in one
# numeric column.
with_copies <- function(released, original, share, change = FALSE) {
  k <- round(share * nrow(released))
  copied <- sample(nrow(original), k)
  released[seq_len(k), ] <- original[copied, ]
  if (change) {
    numeric <- names(original)[vapply(original, is.numeric, logical(1))]
    column <- sample(numeric, 1L)
    released[[column]][seq_len(k)] <- original[[column]][sample(nrow(original), k)]
  }
  released
}

through_csv <- function(released) {
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(released, path, row.names = FALSE)
  utils::read.csv(path, stringsAsFactors = FALSE)
}

# Rows that never saw the original: each column of unseen rows drawn apart.
columns_apart <- function(fresh) {
  fresh[] <- lapply(fresh, function(col) col[sample(length(col))])
  fresh
}

with_noise <- function(fresh) {
  for (column in names(fresh)[vapply(fresh, is.double, logical(1))]) {
    spread <- stats::sd(fresh[[column]], na.rm = TRUE)
    fresh[[column]] <- fresh[[column]] + stats::rnorm(nrow(fresh), sd = 0.1 * spread)
  }
  fresh
}

dcr_releases <- list(
  fresh = function(fresh, original) fresh,
  `columns apart` = function(fresh, original) columns_apart(fresh),
  `fresh plus noise` = function(fresh, original) with_noise(fresh),
  `copies 1%` = function(fresh, original) with_copies(fresh, original, 0.01),
  `copies 2%` = function(fresh, original) with_copies(fresh, original, 0.02),
  `copies 5%` = function(fresh, original) with_copies(fresh, original, 0.05),
  `copies 5%, one column changed` = function(fresh, original) {
    with_copies(fresh, original, 0.05, change = TRUE)
  },
  `copies 5%, through CSV` = function(fresh, original) {
    through_csv(with_copies(fresh, original, 0.05))
  }
)

dcr_figures <- c(
  "closer_to_original", "below_holdout_quantile", "exact_match", "median_ratio_holdout"
)

# One review: the figures the verdict names, the review's status and the
# holdout warnings. `holdout` is "random" (a random split), "subgroup" (the
# original and the release from one subgroup, the holdout from the other),
# or "none".
dcr_review <- function(set, metric, release, holdout, exclude = set$exclude) {
  data <- set$data
  n <- set$n
  if (holdout == "subgroup") {
    inside <- which(set$group(data))
    outside <- which(!set$group(data))
    rows <- sample(inside, 2L * n)
    original <- data[rows[seq_len(n)], ]
    fresh <- data[rows[n + seq_len(n)], ]
    holdout_rows <- data[sample(outside, n), ]
  } else {
    rows <- sample(nrow(data), 3L * n)
    original <- data[rows[seq_len(n)], ]
    holdout_rows <- data[rows[n + seq_len(n)], ]
    fresh <- data[rows[2L * n + seq_len(n)], ]
  }
  released <- release(fresh, original)
  rownames(original) <- rownames(holdout_rows) <- rownames(released) <- NULL
  res <- suppressWarnings(suppressMessages(dcr(original, released,
    if (holdout != "none") holdout_rows,
    metric = metric, exclude = exclude
  )))
  h <- summary(res)$headline
  nearer <- h$nearer[match(dcr_figures, h$figure)]
  warned <- res$conditions$class
  c(
    stats::setNames(!is.na(nearer) & nearer, dcr_figures),
    invalid = res$validity$status == "invalid",
    overlap = "nivalto_warning_holdout" %in% warned,
    population = "nivalto_warning_population" %in% warned,
    identifier = "nivalto_warning_identifier" %in% warned
  )
}

dcr_cases <- function(sets) {
  runs_for <- function(release) {
    unseen <- release %in% c("fresh", "columns apart", "fresh plus noise")
    if (quick) {
      if (unseen) 8L else 4L
    } else if (unseen) {
      unseen_runs
    } else {
      20L
    }
  }
  case <- function(data, metric, release, holdout, runs = runs_for(release), ...) {
    list(data = data, metric = metric, release = release, holdout = holdout, runs = runs, ...)
  }
  cases <- list()
  for (data in names(sets)) {
    for (metric in c("gower", "euclidean", "mahalanobis")) {
      for (release in names(dcr_releases)) {
        cases <- c(cases, list(case(data, metric, release, "random")))
        # without a holdout only exact matches are judged
        if (release %in% c("fresh", "copies 5%")) {
          cases <- c(cases, list(case(data, metric, release, "none")))
        }
      }
      if (!is.null(sets[[data]]$group)) {
        cases <- c(cases, list(case(data, metric, "fresh", "subgroup", if (quick) 4L else 40L)))
      }
    }
  }
  # pbc's id left in: a numeric id in a random split
  c(cases, list(case("pbc", "gower", "copies 5%", "random",
    exclude = NULL, label = "copies 5%, id left in"
  )))
}

run_dcr_calibration <- function(file = "bench/results-calibration-dcr.md") {
  sets <- dcr_data_sets()
  cases <- dcr_cases(sets)
  started <- Sys.time()
  load <- unname(parallel::detectCores())
  before <- readLines("/proc/loadavg", warn = FALSE)
  results <- lapply(seq_along(cases), function(i) {
    case <- cases[[i]]
    exclude <- if ("exclude" %in% names(case)) case$exclude else sets[[case$data]]$exclude
    runs <- parallel::mclapply(seq_len(case$runs), function(run) {
      set.seed(20261220 + 1000L * i + run)
      dcr_review(sets[[case$data]], case$metric, dcr_releases[[case$release]], case$holdout,
        exclude = exclude
      )
    }, mc.cores = cores, mc.set.seed = FALSE)
    named <- do.call(cbind, runs)
    row <- data.frame(
      data = case$data, metric = case$metric,
      release = if (is.null(case$label)) case$release else case$label,
      holdout = case$holdout, runs = case$runs,
      named = mean(colSums(named[dcr_figures, , drop = FALSE]) > 0),
      closer = mean(named["closer_to_original", ]),
      below = mean(named["below_holdout_quantile", ]),
      exact = mean(named["exact_match", ]),
      median = mean(named["median_ratio_holdout", ]),
      invalid = mean(named["invalid", ]),
      overlap = mean(named["overlap", ]),
      population = mean(named["population", ])
    )
    cat(sprintf(
      "%-8s %-11s %-30s holdout %-8s runs %3d named %5.1f%% invalid %5.1f%%\n",
      row$data, row$metric, row$release, row$holdout, row$runs, 100 * row$named,
      100 * row$invalid
    ))
    row
  })
  results <- do.call(rbind, results)
  rate <- function(x) sprintf("%.1f%%", 100 * x)
  lines <- c(
    "# dcr() calibration",
    "",
    sprintf(
      paste0(
        "Rows each of original, holdout and release: %s; level 0.05; %.1f minutes ",
        "on %d of %d cores (load average before: %s, after: %s)."
      ),
      toString(sprintf("%s %d", names(sets), vapply(sets, `[[`, integer(1), "n"))),
      as.numeric(difftime(Sys.time(), started, units = "mins")), cores, load,
      before, readLines("/proc/loadavg", warn = FALSE)
    ),
    "",
    paste(
      "named: share of runs whose verdict names a figure (false alarms for fresh",
      "rows and rows that never saw the original; detections for copies); closer,",
      "below, exact, median: by figure; invalid: reviews the package called invalid;",
      "overlap and population: the holdout warnings."
    ),
    "",
    paste(
      "| data | metric | release | holdout | runs | named | closer | below | exact |",
      "median | invalid | overlap | population |"
    ),
    "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    sprintf(
      "| %s | %s | %s | %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |",
      results$data, results$metric, results$release, results$holdout, results$runs,
      rate(results$named), rate(results$closer), rate(results$below), rate(results$exact),
      rate(results$median), rate(results$invalid), rate(results$overlap),
      rate(results$population)
    )
  )
  writeLines(lines, file)
  cat("", lines, sep = "\n")
  invisible(results)
}

if (!nzchar(Sys.getenv("NIVALTO_BENCH_CALIBRATION_SKIP_DCR"))) run_dcr_calibration()

# ---- The attacks --------------------------------------------------------------
# Their calibration is a block of its own, with its own functions and its
# results in bench/results-attack-calibration.md.
source(file.path("bench", "calibration-attacks.R"))

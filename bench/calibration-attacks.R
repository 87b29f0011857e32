# How often the attacks' risk interval raises a false alarm, and how often it
# catches a leak, on real data the attacks were not tuned on: the diamonds of
# ggplot2 (mixed types, natural duplicates), the New York flights of 2013
# (nycflights13; missing values) and the distinct records of NHANES (mixed,
# many missing values). Each run draws disjoint original, holdout and
# released rows of `n` each from one data set: a fresh release (rows in
# neither original nor holdout, what a perfect synthesiser gives), or one
# whose first 5%, 20% or all rows are replaced by copies of random original
# rows. An interval whose lower end lies above 0 flags the release: a false
# alarm on a fresh release, a detection on a leaky one. Every attack runs on
# every release: inference, linkage with k = 1 and k = 5 (Gower and
# Euclidean), and singling out where the package has it.
#
# Runs on its own (Rscript bench/calibration-attacks.R) and at the end of
# bench/bench-calibration.R; its runs are spread over cores with
# parallel::mclapply (NIVALTO_BENCH_CORES, by default all but one). Writes
# bench/results-attack-calibration.md. NIVALTO_BENCH_QUICK=1 runs 4 seeds.
library(nivalto)

attack_calibration_settings <- function() {
  quick <- nzchar(Sys.getenv("NIVALTO_BENCH_QUICK"))
  cores <- as.integer(Sys.getenv("NIVALTO_BENCH_CORES", max(1L, parallel::detectCores() - 1L)))
  list(
    n = 2000L, n_attacks = 2000L, cores = cores,
    # fresh releases get more seeds: a false-alarm rate near 2.5% needs them
    seeds = if (quick) 4L else 40L, fresh_seeds = if (quick) 4L else 200L,
    releases = c(fresh = 0, `copies 5%` = 0.05, `copies 20%` = 0.2, `copies 100%` = 1),
    output = file.path("bench", "results-attack-calibration.md")
  )
}

# The data sets, with the secret of the inference attack and the two column
# sets of the linkage attack (each with numeric columns for Euclidean).
attack_calibration_data <- function() {
  nhanes <- as.data.frame(NHANES::NHANES)[c(
    "Gender", "Age", "Race1", "Education", "MaritalStatus", "HHIncomeMid", "Poverty",
    "Weight", "Height", "BPSysAve", "Pulse", "TotChol", "SleepHrsNight"
  )]
  list(
    diamonds = list(
      data = as.data.frame(ggplot2::diamonds),
      secret = "cut",
      a = c("carat", "color", "clarity", "depth"), b = c("table", "price", "x", "cut")
    ),
    flights = list(
      data = as.data.frame(nycflights13::flights)[c(
        "month", "day", "sched_dep_time", "dep_delay", "arr_delay", "air_time",
        "distance", "carrier", "origin", "dest"
      )],
      secret = "carrier",
      a = c("month", "day", "sched_dep_time", "origin"),
      b = c("dep_delay", "arr_delay", "air_time", "distance", "dest")
    ),
    nhanes = list(
      # distinct records: the survey repeats some rows, which would put one
      # person in two of the data sets
      data = unique(nhanes),
      secret = "MaritalStatus",
      a = c("Gender", "Age", "Race1", "Weight", "Height"),
      b = c("BPSysAve", "Pulse", "TotChol", "HHIncomeMid", "Poverty")
    )
  )
}

# The plain delta method on the two rates as binomial shares, p (1 - p) / n:
# the interval that the package's interval must match in power.
plain_delta_lower <- function(main, control, level = 0.95) {
  m <- mean(main)
  c <- mean(control)
  if (c >= 1) {
    return(NA_real_)
  }
  v <- m * (1 - m) / length(main) / (1 - c)^2 +
    (1 - m)^2 * c * (1 - c) / length(control) / (1 - c)^4
  (m - c) / (1 - c) - stats::qnorm(1 - (1 - level) / 2) * sqrt(v)
}

# One run: the figures of every attack on one release of one data set.
attack_calibration_run <- function(set, share, seed, settings) {
  set.seed(seed)
  data <- set$data
  n <- settings$n
  rows <- sample(nrow(data), 3L * n)
  original <- data[rows[seq_len(n)], ]
  holdout <- data[rows[n + seq_len(n)], ]
  released <- data[rows[2L * n + seq_len(n)], ]
  copied <- round(share * n)
  if (copied > 0L) released[seq_len(copied), ] <- original[sample(n, copied), ]
  rownames(original) <- rownames(holdout) <- rownames(released) <- NULL
  quiet <- function(expr) suppressWarnings(suppressMessages(expr))
  # one row per attack of a result
  rows_of <- function(label, metric, res) {
    attacks <- if (inherits(res, "nivalto_attacks")) res$attacks else list(res)
    do.call(rbind, lapply(attacks, function(attack) {
      s <- summary(attack)
      data.frame(
        attack = label(s), metric = metric, risk = s$risk, lower = s$lower,
        plain_lower = if (is.null(attack$success$control)) {
          NA_real_
        } else {
          plain_delta_lower(attack$success$main, attack$success$control)
        },
        identified = s$identified,
        row.names = NULL
      )
    }))
  }
  results <- list()
  for (metric in c("gower", "euclidean")) {
    results[[length(results) + 1L]] <- rows_of(
      function(s) "inference", metric,
      quiet(inference_risk(original, released, holdout, set$secret,
        n_attacks = settings$n_attacks, metric = metric, seed = seed
      ))
    )
    results[[length(results) + 1L]] <- rows_of(
      function(s) sprintf("linkage k = %d", s$k), metric,
      quiet(linkage_risk(original, released, holdout, set$a, set$b,
        k = c(1, 5), n_attacks = settings$n_attacks, metric = metric, seed = seed
      ))
    )
  }
  # singling out, once it is part of the package
  singling <- get0("singling_out_risk", asNamespace("nivalto"), inherits = FALSE)
  if (!is.null(singling)) {
    for (mode in c("univariate", "multivariate")) {
      res <- tryCatch(
        quiet(singling(original, released, holdout,
          n_attacks = settings$n_attacks, mode = mode, seed = seed
        )),
        error = function(e) NULL
      )
      if (!is.null(res)) {
        results[[length(results) + 1L]] <- rows_of(
          function(s) paste("singling out", mode), "-",
          res
        )
      }
    }
  }
  do.call(rbind, results)
}

run_attack_calibration <- function(settings = attack_calibration_settings()) {
  sets <- attack_calibration_data()
  jobs <- expand.grid(
    data = names(sets), release = names(settings$releases),
    seed = seq_len(max(settings$seeds, settings$fresh_seeds)),
    stringsAsFactors = FALSE
  )
  wanted <- ifelse(jobs$release == "fresh", settings$fresh_seeds, settings$seeds)
  jobs <- jobs[jobs$seed <= wanted, ]
  started <- Sys.time()
  runs <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    job <- jobs[i, ]
    out <- attack_calibration_run(
      sets[[job$data]], settings$releases[[job$release]], 1000L * job$seed + i, settings
    )
    cbind(data = job$data, release = job$release, out)
  }, mc.cores = settings$cores, mc.preschedule = FALSE)
  failed <- !vapply(runs, is.data.frame, logical(1))
  if (any(failed)) stop("runs failed: ", toString(unique(unlist(runs[failed]))), call. = FALSE)
  runs <- do.call(rbind, runs)
  minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
  write_attack_calibration(runs, settings, minutes)
  invisible(runs)
}

# The share of runs flagged per data set, metric, attack and release, and
# the compact table of the README: per attack and metric, the worst cell
# over the data sets.
attack_calibration_tables <- function(runs) {
  by <- c("data", "metric", "attack", "release")
  # an attack without a risk flags nothing
  ends <- runs
  ends$lower[is.na(ends$lower)] <- -Inf
  ends$plain_lower[is.na(ends$plain_lower)] <- -Inf
  per_cell <- function(frame, columns, fun) {
    stats::aggregate(frame[columns], by = frame[by], FUN = fun)
  }
  flagged <- per_cell(ends, c("lower", "plain_lower"), function(x) mean(x > 0))
  names(flagged)[names(flagged) == "lower"] <- "flagged"
  names(flagged)[names(flagged) == "plain_lower"] <- "plain"
  medians <- per_cell(runs, c("risk", "identified"), function(x) stats::median(x, na.rm = TRUE))
  counted <- per_cell(runs, "risk", length)
  names(counted)[names(counted) == "risk"] <- "runs"
  Reduce(function(x, y) merge(x, y, by = by, sort = FALSE), list(flagged, medians, counted))
}

write_attack_calibration <- function(runs, settings, minutes) {
  cells <- attack_calibration_tables(runs)
  fresh <- runs[runs$release == "fresh", ]
  fresh$lower[is.na(fresh$lower)] <- -Inf
  fresh$plain_lower[is.na(fresh$plain_lower)] <- -Inf
  order_of <- function(x, levels) match(x, levels)
  releases <- names(settings$releases)
  cells <- cells[order(cells$attack, cells$metric, cells$data, order_of(cells$release, releases)), ]
  pct <- function(x) sprintf("%.1f%%", 100 * x)
  num <- function(x) ifelse(is.na(x), "", sprintf("%.3f", x))
  lines <- c(
    "# Calibration of the attacks' risk interval",
    "",
    sprintf(
      paste0(
        "%d rows each of original, holdout and release, %d attacks, %d seeds ",
        "per cell of fresh releases and %d per leaky cell, level 0.95; %.1f minutes ",
        "on %d cores (`bench/calibration-attacks.R`)."
      ),
      settings$n, settings$n_attacks, settings$fresh_seeds, settings$seeds, minutes,
      settings$cores
    ),
    "",
    paste0(
      "`flagged`: runs whose risk interval lies above 0 (false alarms on fresh ",
      "releases, detections on leaky ones); `plain delta`: the same with the plain ",
      "delta method on binomial rates; `risk` and `identified`: medians over the runs."
    ),
    "",
    "## Worst cell over the data sets",
    "",
    compact_attack_table(cells, releases),
    "",
    sprintf(
      "Over every fresh release: %s false alarms (%s with the plain delta method).",
      pct(mean(fresh$lower > 0)), pct(mean(fresh$plain_lower > 0))
    ),
    "",
    "## Every cell",
    "",
    "| attack | metric | data | release | runs | flagged | plain delta | risk | identified |",
    "|---|---|---|---|---|---|---|---|---|",
    sprintf(
      "| %s | %s | %s | %s | %d | %s | %s | %s | %s |",
      cells$attack, cells$metric, cells$data, cells$release, cells$runs, pct(cells$flagged),
      pct(cells$plain), num(cells$risk), num(cells$identified)
    )
  )
  writeLines(lines, settings$output)
  cat(lines, sep = "\n")
}

# Per attack and metric: the most false alarms on fresh releases and the
# fewest detections at 5%, 20% and 100% copies, over the data sets.
compact_attack_table <- function(cells, releases) {
  pct <- function(x) sprintf("%.1f%%", 100 * x)
  keys <- unique(cells[c("attack", "metric")])
  rows <- vapply(seq_len(nrow(keys)), function(i) {
    cell <- cells[cells$attack == keys$attack[[i]] & cells$metric == keys$metric[[i]], ]
    worst <- vapply(releases, function(r) {
      x <- cell[cell$release == r, ]
      if (!nrow(x)) {
        return("")
      }
      if (r == "fresh") {
        pct(max(x$flagged))
      } else {
        sprintf("%s (plain %s)", pct(min(x$flagged)), pct(min(x$plain)))
      }
    }, character(1))
    paste0("| ", paste(c(keys$attack[[i]], keys$metric[[i]], worst), collapse = " | "), " |")
  }, character(1))
  c(
    paste0(
      "| attack | metric | false alarms, fresh (most) | ",
      paste(sprintf("flagged, %s (fewest)", releases[-1L]), collapse = " | "), " |"
    ),
    paste0("|", strrep("---|", length(releases) + 2L)),
    rows
  )
}

run_attack_calibration()

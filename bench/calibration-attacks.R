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
# Euclidean), and singling out (univariate and multivariate).
#
# For singling out, whose predicates share rows, the package's interval
# (the risk against random re-splits of the pooled original and holdout
# rows) is set beside the intervals it replaced or could have been: the
# plain delta method, the paired delta method on the per-predicate
# successes, the delta method with predicates clustered by the released row
# they isolate, and a bootstrap over the rows of original and holdout
# (Poisson weights, the predicates held fixed, their matches found by a
# plain count written here); on diamonds, the multivariate attack with 2 to
# 5 conditions per predicate; and the spread of the risk over fresh draws of
# original and holdout for one release, against the re-splits' spread.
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

# The lower ends of the alternatives to the singling-out interval, at 0.95.
# Paired: the variance of each predicate's influence on the risk, with half
# a pair added in each cell of outcomes.
paired_delta_lower <- function(main, control, level = 0.95) {
  m <- mean(main)
  c <- mean(control)
  weight <- c(rep(1, length(main)), rep(0.5, 4L))
  a <- c(main, 0, 0, 1, 1)
  b <- c(control, 0, 1, 0, 1)
  centred <- function(x) x - sum(weight * x) / sum(weight)
  influence <- centred(a) / (1 - c) - (1 - m) * centred(b) / (1 - c)^2
  v <- sum(weight * influence^2) / sum(weight)^2
  (m - c) / (1 - c) - stats::qnorm(1 - (1 - level) / 2) * sqrt(v)
}

# Clustered: the influences summed per released row a predicate isolates.
cluster_delta_lower <- function(res, level = 0.95) {
  m <- mean(res$success$main)
  c <- mean(res$success$control)
  influence <- (res$success$main - m) / (1 - c) -
    (1 - m) * (res$success$control - c) / (1 - c)^2
  v <- sum(rowsum(influence, res$predicates$released_index)^2) / length(influence)^2
  (m - c) / (1 - c) - stats::qnorm(1 - (1 - level) / 2) * sqrt(v)
}

# The rows of `data` each predicate matches, from the predicates' clauses:
# values read back as R constants, ordered factors compared by level
# where bounded, a missing value meeting only "is missing".
plain_matches <- function(data, clauses, n) {
  ok <- matrix(TRUE, nrow(data), n)
  for (k in seq_len(nrow(clauses))) {
    x <- data[[clauses$column[[k]]]]
    op <- clauses$operator[[k]]
    i <- clauses$predicate[[k]]
    if (op == "is missing") {
      ok[, i] <- ok[, i] & is.na(x)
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
    ok[, i] <- ok[, i] & !is.na(hit) & hit
  }
  lapply(seq_len(n), function(i) which(ok[, i]))
}

# Bootstrap: Poisson weights on the rows of each side, a predicate's count
# the sum of its rows' weights, the risk's spread over `draws` of them.
bootstrap_lower <- function(res, original, holdout, seed, draws = 500L, level = 0.95) {
  n <- res$n_attacks
  rates <- function(data, salt) {
    rows <- plain_matches(data, res$clauses, n)
    owner <- rep(seq_len(n), lengths(rows))
    set.seed(seed + salt)
    weight <- matrix(stats::rpois(nrow(data) * draws, 1), nrow(data))
    count <- rowsum(weight[unlist(rows), , drop = FALSE], owner, reorder = TRUE)
    colSums(count == 1) / n
  }
  main <- rates(original, 1L)
  control <- rates(holdout, 2L)
  m <- mean(res$success$main)
  c <- mean(res$success$control)
  spread <- stats::sd((main - control) / (1 - control))
  (m - c) / (1 - c) - stats::qnorm(1 - (1 - level) / 2) * spread
}

# Disjoint original, holdout and released rows of `n` each, the released
# rows' first `share` replaced by copies of random original rows.
calibration_release <- function(data, share, seed, n) {
  set.seed(seed)
  rows <- sample(nrow(data), 3L * n)
  original <- data[rows[seq_len(n)], ]
  holdout <- data[rows[n + seq_len(n)], ]
  released <- data[rows[2L * n + seq_len(n)], ]
  copied <- round(share * n)
  if (copied > 0L) released[seq_len(copied), ] <- original[sample(n, copied), ]
  rownames(original) <- rownames(holdout) <- rownames(released) <- NULL
  list(original = original, holdout = holdout, released = released)
}

# One run: the figures of every attack on one release of one data set.
attack_calibration_run <- function(set, share, seed, settings) {
  drawn <- calibration_release(set$data, share, seed, settings$n)
  original <- drawn$original
  holdout <- drawn$holdout
  released <- drawn$released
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
        paired_lower = NA_real_, cluster_lower = NA_real_, bootstrap_lower = NA_real_,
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
  for (mode in c("univariate", "multivariate")) {
    res <- quiet(singling_out_risk(original, released, holdout,
      n_attacks = settings$n_attacks, mode = mode, seed = seed
    ))
    row <- rows_of(function(s) paste("singling out", mode), "-", res)
    if (!is.null(res$success$control) && res$n_attacks > 0L) {
      row$paired_lower <- paired_delta_lower(res$success$main, res$success$control)
      row$cluster_lower <- cluster_delta_lower(res)
      row$bootstrap_lower <- bootstrap_lower(res, original, holdout, seed)
    }
    results[[length(results) + 1L]] <- row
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
  conditions <- singling_conditions(sets$diamonds, settings)
  spread <- do.call(rbind, lapply(names(sets), function(name) {
    cbind(data = name, singling_spread(sets[[name]]$data, settings))
  }))
  minutes <- as.numeric(difftime(Sys.time(), started, units = "mins"))
  write_attack_calibration(runs, settings, minutes, list(conditions = conditions, spread = spread))
  invisible(runs)
}

# Multivariate singling out on diamonds with 2 to 5 conditions per
# predicate, on fresh releases and releases with 20% copies: more
# conditions isolate more of the released rows, and predicates spread over
# more rows catch a leak more often.
singling_conditions <- function(set, settings) {
  jobs <- expand.grid(
    n_cols = 2:5, release = c("fresh", "copies 20%"), seed = seq_len(settings$fresh_seeds),
    stringsAsFactors = FALSE
  )
  jobs <- jobs[jobs$release == "fresh" | jobs$seed <= settings$seeds, ]
  runs <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    job <- jobs[i, ]
    drawn <- calibration_release(
      set$data, settings$releases[[job$release]], 1000L * job$seed + 7L, settings$n
    )
    res <- suppressWarnings(suppressMessages(singling_out_risk(
      drawn$original, drawn$released, drawn$holdout,
      mode = "multivariate", n_cols = job$n_cols, n_attacks = settings$n_attacks,
      seed = job$seed
    )))
    s <- summary(res)
    data.frame(
      job,
      flagged = !is.na(s$lower) && s$lower > 0, risk = s$risk, predicates = res$n_attacks,
      sources = length(unique(res$predicates$released_index))
    )
  }, mc.cores = settings$cores, mc.preschedule = FALSE)
  failed <- !vapply(runs, is.data.frame, logical(1))
  if (any(failed)) stop("runs failed: ", toString(unique(unlist(runs[failed]))), call. = FALSE)
  runs <- do.call(rbind, runs)
  out <- stats::aggregate(
    runs[c("flagged", "risk", "predicates", "sources")],
    runs[c("n_cols", "release")], mean
  )
  out$runs <- stats::aggregate(runs$risk, runs[c("n_cols", "release")], length)$x
  out[order(out$n_cols, out$release != "fresh"), ]
}

# The risk's spread that the re-splits measure, against its spread over
# fresh draws of original and holdout: one release of `n` rows, and with it
# one set of multivariate predicates, tried on `fresh_seeds` draws of
# original and holdout rows from the rest of the data.
singling_spread <- function(data, settings) {
  set.seed(20270104)
  rows <- sample(nrow(data))
  n <- settings$n
  released <- data[rows[seq_len(n)], ]
  rest <- rows[-seq_len(n)]
  runs <- parallel::mclapply(seq_len(settings$fresh_seeds), function(draw) {
    set.seed(draw)
    take <- sample(rest, 2L * n)
    res <- suppressWarnings(suppressMessages(singling_out_risk(
      data[take[seq_len(n)], ], released, data[take[n + seq_len(n)], ],
      mode = "multivariate", n_attacks = settings$n_attacks
    )))
    s <- summary(res)
    resplit <- (res$resplits$main - res$resplits$control) / (1 - res$resplits$control)
    data.frame(
      risk = s$risk, lower = s$lower, resplit_sd = stats::sd(resplit), main = s$main_rate,
      wilson = (s$main_upper - s$main_lower) / (2 * stats::qnorm(0.975)),
      predicates = paste(res$predicates$predicate, collapse = "\n")
    )
  }, mc.cores = settings$cores, mc.preschedule = FALSE)
  failed <- !vapply(runs, is.data.frame, logical(1))
  if (any(failed)) stop("runs failed: ", toString(unique(unlist(runs[failed]))), call. = FALSE)
  runs <- do.call(rbind, runs)
  # the predicates come from the release alone
  stopifnot(length(unique(runs$predicates)) == 1L)
  data.frame(
    draws = nrow(runs), risk_sd = stats::sd(runs$risk), resplit_sd = mean(runs$resplit_sd),
    flagged = mean(runs$lower > 0), main_sd = stats::sd(runs$main), wilson = mean(runs$wilson)
  )
}

spread_table <- function(spread) {
  if (is.null(spread)) {
    return(character(0))
  }
  c(
    "",
    "## Singling out: the re-splits' spread against the risk's own",
    "",
    paste0(
      "One release of each data set and its multivariate predicates (3 conditions), ",
      "tried on fresh draws of original and holdout rows from the rest of the data: the ",
      "standard deviation of the risk over the draws beside the mean standard deviation ",
      "of the risk over each draw's 999 re-splits, the draws flagged (over 200 draws a ",
      "share of 2.5% has a standard error of 1.1 points), and the standard ",
      "deviation of the main rate over the draws beside the one its Wilson interval ",
      "assumes (half its width over 1.96)."
    ),
    "",
    "| data | draws | risk sd | re-split sd | flagged | main rate sd | Wilson sd |",
    "|---|---|---|---|---|---|---|",
    sprintf(
      "| %s | %d | %.4f | %.4f | %.1f%% | %.4f | %.4f |",
      spread$data, spread$draws, spread$risk_sd, spread$resplit_sd, 100 * spread$flagged,
      spread$main_sd, spread$wilson
    )
  )
}

conditions_table <- function(conditions) {
  if (is.null(conditions)) {
    return(character(0))
  }
  c(
    "",
    "## Singling out on diamonds: conditions per predicate",
    "",
    paste0(
      "Multivariate predicates of `n_cols` conditions; `released rows`: the mean number ",
      "of distinct released rows that the predicates isolate; `flagged`, `risk`: as above, ",
      "means over the runs."
    ),
    "",
    "| n_cols | release | runs | predicates | released rows | flagged | risk |",
    "|---|---|---|---|---|---|---|",
    sprintf(
      "| %d | %s | %d | %.0f | %.0f | %.1f%% | %.3f |",
      conditions$n_cols, conditions$release, conditions$runs, conditions$predicates,
      conditions$sources, 100 * conditions$flagged, conditions$risk
    )
  )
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

write_attack_calibration <- function(runs, settings, minutes, singling = list()) {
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
    ),
    singling_alternatives(runs, releases),
    conditions_table(singling$conditions),
    spread_table(singling$spread)
  )
  writeLines(lines, settings$output)
  cat(lines, sep = "\n")
}

# The share of singling-out runs each interval flags, per mode, data set
# and release.
singling_alternatives <- function(runs, releases) {
  runs <- runs[startsWith(runs$attack, "singling out"), ]
  if (!nrow(runs)) {
    return(character(0))
  }
  ends <- c("lower", "plain_lower", "paired_lower", "cluster_lower", "bootstrap_lower")
  for (end in ends) runs[[end]][is.na(runs[[end]])] <- -Inf
  by <- runs[c("attack", "data", "release")]
  flagged <- stats::aggregate(runs[ends], by, function(x) mean(x > 0))
  flagged$runs <- stats::aggregate(runs$lower, by, length)$x
  flagged <- flagged[order(flagged$attack, flagged$data, match(flagged$release, releases)), ]
  pct <- function(x) sprintf("%.1f%%", 100 * x)
  c(
    "",
    "## Singling out: the interval against alternatives",
    "",
    paste0(
      "Runs flagged by the package's interval (the risk against 999 random re-splits ",
      "of the pooled original and holdout rows) and by the alternatives: the plain ",
      "delta method on binomial rates, the paired delta method on the per-predicate ",
      "successes (the package's interval before), the delta method with predicates ",
      "clustered by the released row they isolate, and a bootstrap over the rows of ",
      "original and holdout (500 draws of Poisson weights, the predicates held fixed)."
    ),
    "",
    paste(
      "| attack | data | release | runs | re-split | plain delta | paired delta |",
      "clustered delta | bootstrap |"
    ),
    "|---|---|---|---|---|---|---|---|---|",
    sprintf(
      "| %s | %s | %s | %d | %s | %s | %s | %s | %s |",
      flagged$attack, flagged$data, flagged$release, flagged$runs, pct(flagged$lower),
      pct(flagged$plain_lower), pct(flagged$paired_lower), pct(flagged$cluster_lower),
      pct(flagged$bootstrap_lower)
    )
  )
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

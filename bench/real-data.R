# Real data for the benchmarks: standardised numeric columns of CRAN data sets,
# split at random into an original half and a released half. Sourced by the
# bench-real-*.R scripts; the data packages are installed by `make bench`.

# Columns of nycflights13::flights by p: the eight timing columns, then the
# date, then the flight number and the scheduled hour and minute.
flight_columns <- list(
  `8` = c(
    "dep_time", "sched_dep_time", "dep_delay", "arr_time", "sched_arr_time",
    "arr_delay", "air_time", "distance"
  ),
  `10` = c(
    "dep_time", "sched_dep_time", "dep_delay", "arr_time", "sched_arr_time",
    "arr_delay", "air_time", "distance", "month", "day"
  ),
  `13` = c(
    "dep_time", "sched_dep_time", "dep_delay", "arr_time", "sched_arr_time",
    "arr_delay", "air_time", "distance", "month", "day", "flight", "hour", "minute"
  )
)

# A numeric matrix of the complete rows, each column centred and scaled.
standardised <- function(frame) {
  m <- as.matrix(frame[stats::complete.cases(frame), , drop = FALSE]) + 0
  spread <- apply(m, 2, stats::sd)
  spread[spread == 0] <- 1
  unname(t((t(m) - colMeans(m)) / spread))
}

flights_matrix <- function(p) {
  standardised(as.data.frame(nycflights13::flights)[flight_columns[[as.character(p)]]])
}

# p = 7: the seven measurements; p = 20: with colour and clarity one-hot coded
# (treatment contrasts, so 6 + 7 indicator columns).
diamonds_matrix <- function(p) {
  d <- as.data.frame(ggplot2::diamonds)
  numbers <- d[c("carat", "depth", "table", "price", "x", "y", "z")]
  if (p == 7) {
    return(standardised(numbers))
  }
  codes <- stats::model.matrix(~ factor(color, ordered = FALSE) +
    factor(clarity, ordered = FALSE), d)[, -1]
  standardised(cbind(numbers, codes))
}

# Lahman's season tables as data frames (batting 128k rows, pitching 58k):
# counts, most of them small, with long tails, and many twins.
lahman_table <- function(table) as.data.frame(getExportedValue("Lahman", table))

# The baby-name register (1.9 million rows): year, count and share of a name,
# and sex as an indicator.
babynames_frame <- function() {
  b <- as.data.frame(babynames::babynames)
  b$female <- as.numeric(b$sex == "F")
  b
}

movies_frame_numeric <- function() as.data.frame(ggplot2movies::movies)

# A data set of mlbench, loaded into a local environment.
mlbench_data <- function(name) {
  env <- new.env()
  utils::data(list = name, package = "mlbench", envir = env)
  env[[name]]
}

# Letter images: 16 integer features (0 to 15) of 20000 letters.
letters_matrix <- function() standardised(mlbench_data("LetterRecognition")[-1])

# Satellite images: 36 integer features (4 bands of a 3 x 3 neighbourhood) of
# 6435 pixels.
satellite_matrix <- function() {
  s <- mlbench_data("Satellite")
  standardised(s[vapply(s, is.numeric, TRUE)])
}

# Every batting count of the seasons that have them all (most seasons since 1955).
batting_matrix <- function() {
  b <- lahman_table("Batting")
  standardised(b[setdiff(names(b)[vapply(b, is.numeric, TRUE)], c("yearID", "stint"))])
}

# The rows split at random in two halves; each side keeps at most n rows.
split_halves <- function(m, n = Inf, seed = 1) {
  set.seed(seed)
  rows <- sample(nrow(m))
  half <- nrow(m) %/% 2
  take <- function(idx) m[idx[seq_len(min(length(idx), n))], , drop = FALSE]
  list(original = take(rows[seq_len(half)]), released = take(rows[half + seq_len(half)]))
}

# The cases of the real-data section: name, loader and p.
real_cases <- function() {
  list(
    list(name = "flights", p = 8, load = function() flights_matrix(8)),
    list(name = "flights", p = 10, load = function() flights_matrix(10)),
    list(name = "flights", p = 13, load = function() flights_matrix(13)),
    list(name = "diamonds", p = 7, load = function() diamonds_matrix(7)),
    list(name = "diamonds one-hot", p = 20, load = function() diamonds_matrix(20)),
    list(name = "letters", p = 16, load = letters_matrix),
    list(name = "batting", p = 17, load = batting_matrix),
    list(name = "satellite", p = 36, load = satellite_matrix)
  )
}

# A library holding the previous release of nivalto, built once from git
# history into build/lib-release, so that one run can time both.
release_library <- function(commit = "44b4f37", dir = "build") {
  lib <- file.path(dir, "lib-release")
  if (dir.exists(file.path(lib, "nivalto"))) {
    return(normalizePath(lib))
  }
  src <- file.path(dir, "release-src")
  dir.create(src, recursive = TRUE, showWarnings = FALSE)
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  status <- system(sprintf("git archive %s | tar -x -C %s", commit, shQuote(src)))
  if (status != 0) stop("could not extract release ", commit, " from git history", call. = FALSE)
  status <- system2(file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib), shQuote(src)),
    stdout = FALSE, stderr = FALSE
  )
  if (status != 0) stop("could not build release ", commit, call. = FALSE)
  normalizePath(lib)
}

# Runs f(args) with the release build loaded, in a child R process.
with_release <- function(f, args = list()) {
  lib <- release_library()
  callr::r(function(lib, f, args) {
    library(nivalto, lib.loc = lib)
    do.call(f, args)
  }, args = list(lib = lib, f = f, args = args))
}

# Installs the packages named on the command line that are not installed yet,
# from R's configured repository. `name>=version` also replaces an older
# version (one that came with the system, say); `?name` is tried, and left
# out with a message where it cannot be installed.
wanted <- commandArgs(trailingOnly = TRUE)
optional <- startsWith(wanted, "?")
wanted <- sub("^[?]", "", wanted)
requirement <- strsplit(wanted, ">=", fixed = TRUE)
name <- vapply(requirement, `[[`, character(1), 1L)
minimum <- vapply(requirement, function(s) if (length(s) > 1L) s[[2L]] else "0.0", character(1))
# Judged by the version a new R process would load (the first in the library
# path), and by whether it loads.
usable <- function(i) {
  version <- suppressWarnings(
    utils::packageDescription(name[i], lib.loc = .libPaths(), fields = "Version")
  )
  !is.na(version) && package_version(version) >= package_version(minimum[i]) &&
    requireNamespace(name[i], quietly = TRUE)
}
missing <- name[!vapply(seq_along(name), usable, logical(1))]
if (length(missing)) {
  message("Installing: ", toString(missing))
  # the cores this process may run on: detectCores() counts the whole machine,
  # ignoring taskset and cgroup pinning (mcaffinity() gives NULL, or fails,
  # where the system cannot tell)
  usable_cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
  if (usable_cores < 1L) usable_cores <- parallel::detectCores()
  ncpus <- max(1L, min(4L, usable_cores, na.rm = TRUE))
  # a single package compiles its files side by side (several are installed
  # side by side instead, each compiling serially)
  if (!grepl("-j", Sys.getenv("MAKEFLAGS"), fixed = TRUE)) {
    Sys.setenv(MAKEFLAGS = paste0("-j", ncpus))
  }
  install.packages(missing, Ncpus = ncpus)
  still <- missing[!vapply(which(name %in% missing), usable, logical(1))]
  left_out <- intersect(still, name[optional])
  if (length(left_out)) message("Not installed (optional): ", toString(left_out))
  still <- setdiff(still, left_out)
  if (length(still)) stop("Could not install: ", toString(still), call. = FALSE)
}

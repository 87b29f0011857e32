# Installs the packages named on the command line that are not installed yet,
# from R's configured repository.
wanted <- commandArgs(trailingOnly = TRUE)
missing <- wanted[!vapply(wanted, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("Installing: ", toString(missing))
  ncpus <- max(1L, min(4L, parallel::detectCores(), na.rm = TRUE))
  install.packages(missing, Ncpus = ncpus)
  still <- missing[!vapply(missing, requireNamespace, logical(1), quietly = TRUE)]
  if (length(still)) stop("Could not install: ", toString(still), call. = FALSE)
}

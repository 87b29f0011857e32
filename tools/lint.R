# Checks the R files in the folders and files given on the command line and
# exits non-zero on any finding: styler owns the layout (a file it would change
# fails; `make format` applies it), lintr with the settings in .lintr checks
# the rest. Run from the package root with nivalto installed in a library on
# R_LIBS: the usage checks resolve the package's own functions through its
# namespace.
paths <- commandArgs(trailingOnly = TRUE)
dirs <- paths[dir.exists(paths)]
files <- c(
  list.files(dirs, "\\.(R|r|Rmd|rmd)$", recursive = TRUE, full.names = TRUE),
  setdiff(paths[file.exists(paths)], dirs)
)

options(styler.quiet = TRUE)
status <- 0L
# styler marks a file it could not process (a parse error, or roxygen
# examples without roxygen2) with NA and a warning: that fails the check too,
# under its own heading rather than as a file to format.
styled <- styler::style_file(files, dry = "on")
failed <- styled$file[is.na(styled$changed)]
unstyled <- styled$file[!is.na(styled$changed) & styled$changed]
if (length(failed)) {
  cat(sprintf(
    "styler: %d of %d files could not be checked (see the warnings):\n",
    length(failed), length(files)
  ))
  cat(sprintf("  %s\n", failed), sep = "")
  status <- 1L
}
if (length(unstyled)) {
  cat(sprintf("styler: %d of %d files need `make format`:\n", length(unstyled), length(files)))
  cat(sprintf("  %s\n", unstyled), sep = "")
  status <- 1L
} else if (!length(failed)) {
  cat(sprintf("styler: %d files in style\n", length(files)))
}

lints <- unlist(lapply(files, lintr::lint), recursive = FALSE)
if (length(lints)) {
  class(lints) <- "lints"
  print(lints)
  linter <- vapply(lints, `[[`, character(1), "linter")
  counts <- sort(table(linter), decreasing = TRUE)
  cat(sprintf("lintr: %d findings in %d files\n", length(lints), length(files)))
  cat(sprintf("  %-32s %d\n", names(counts), as.integer(counts)), sep = "")
  status <- 1L
} else {
  cat(sprintf("lintr: no findings in %d files\n", length(files)))
}
quit(status = status)

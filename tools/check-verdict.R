# Fails unless R CMD check's log shows no ERROR, no WARNING and no NOTE other
# than the new-submission note of the incoming-feasibility check.
log <- readLines(commandArgs(trailingOnly = TRUE)[1])
items <- grep("^\\* checking .* \\.\\.\\. (NOTE|WARNING|ERROR)$", log, value = TRUE)
allowed <- grepl("CRAN incoming feasibility", items, fixed = TRUE)
if (!all(allowed)) {
  cat("R CMD check found problems:\n", paste(" ", items[!allowed], collapse = "\n"), "\n")
  quit(status = 1)
}
status <- grep("^Status:", log, value = TRUE)
cat("R CMD check:", if (length(status)) status else "no status line", "\n")
if (!length(status)) quit(status = 1)
# Some warnings (a missing qpdf, say) stand on no "checking" line of their own:
# the status line counts them all.
counted <- function(kind) {
  n <- sub(sprintf(".* ([0-9]+) %sS?.*", kind), "\\1", status[1])
  if (identical(n, status[1])) 0L else as.integer(n)
}
if (counted("ERROR") + counted("WARNING") > 0 || counted("NOTE") > sum(allowed)) {
  cat("R CMD check reports more than the allowed note\n")
  quit(status = 1)
}

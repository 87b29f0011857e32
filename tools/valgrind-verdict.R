# Reads a valgrind log and fails when an error or definite leak has a frame in
# nivalto's shared library (other reports come from R itself).
log <- readLines(commandArgs(trailingOnly = TRUE)[1])
body <- sub("^==[0-9]+== ?", "", log)
kinds <- c(
  "Invalid (read|write|free)", "Conditional jump", "Use of uninitialised", "Syscall param",
  "Mismatched free", "Source and destination overlap",
  "[0-9,]+ bytes in [0-9,]+ blocks are definitely lost"
)
starts <- grep(paste0("^(", paste(kinds, collapse = "|"), ")"), body)
ends <- c(starts[-1] - 1, length(body))
ours <- vapply(seq_along(starts), function(i) {
  any(grepl("nivalto\\.so|/src/[a-z_]+\\.(cpp|h):", body[starts[i]:ends[i]]))
}, logical(1))
summary <- grep("ERROR SUMMARY", body, value = TRUE, fixed = TRUE)
cat("valgrind:", tail(summary, 1), "\n")
if (any(ours)) {
  for (i in which(ours)) cat(body[starts[i]:min(ends[i], starts[i] + 25)], sep = "\n")
  cat(sum(ours), "report(s) from nivalto's code\n")
  quit(status = 1)
}
cat("no report from nivalto's code\n")

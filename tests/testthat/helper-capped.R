# A child R process whose address space is capped once it holds its inputs,
# for the paths where memory runs out. It has the library paths of this
# process; the cap is set with prlimit on the child's own pid.

skip_unless_capped <- function() {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(
    identical(Sys.getenv("NIVALTO_SANITIZED"), "true"),
    "the sanitizers reserve address space"
  )
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit to cap the address space")
}

# Runs the R code `lines` in the child; a call cap(margin_mb) in them caps
# the address space at what the child then takes plus `margin_mb` MB. Returns
# the lines the child printed, with its exit status as attribute "status".
run_capped <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    "library(nivalto)",
    "cap <- function(margin_mb) {",
    "  invisible(gc())",
    "  status <- readLines('/proc/self/status')",
    "  kb <- as.numeric(gsub('\\\\D', '', grep('^VmSize:', status, value = TRUE)))",
    "  limit <- sprintf('--as=%.0f', (kb + margin_mb * 1024) * 1024)",
    "  stopifnot(system2('prlimit', c('--pid', Sys.getpid(), limit)) == 0)",
    "}",
    lines
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE,
    env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  ))
  attr(out, "status") <- if (is.null(attr(out, "status"))) 0L else attr(out, "status")
  out
}

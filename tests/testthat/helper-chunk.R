# Sets a multisession plan of two workers for the calling test and restores
# the user's plan when it ends.
local_two_workers <- function(envir = parent.frame()) {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  # first in, last out, so that earlier changes of the plan are undone after
  withr::defer(future::plan(old), envir = envir, priority = "first")
}

# Sets the expected work per chunk for the calling test, so that small inputs
# are split as long calls would be.
local_chunk_work <- function(seconds, envir = parent.frame()) {
  withr::local_options(nivalto.chunk_work = seconds, .local_envir = envir)
}

# The value of `expr` and the number of progress steps it reported.
with_steps <- function(expr) {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  steps <- 0
  count <- function(cond) {
    if (identical(cond$type, "update")) steps <<- steps + cond$amount
  }
  value <- progressr::with_progress(withCallingHandlers(expr, progression = count),
    handlers = progressr::handler_void()
  )
  list(value = value, steps = steps)
}

# Evaluates `code` with `fun` assigned to `name` in the global environment,
# where the routines look up the functions they call back.
with_global_function <- function(name, fun, code) {
  local_workspace_binding(name, fun)
  code
}

# The output lines (stdout and stderr) of the R script `lines`, run by a
# child Rscript, so that a signal it sends can only end that child; one that
# runs longer than `timeout` seconds is ended (its lines so far are kept).
run_child_script <- function(lines, timeout = 0) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(lines, script)
  suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
    c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, env = "R_TESTS=", timeout = timeout
  ))
}

# Lines of a child script that define interrupt_in(seconds), which has this
# process receive SIGINT, as from Ctrl-C, that many seconds later (from a
# forked process, so that it lands wherever the process is by then), and
# end the script with the line "no self-interrupt" where SIGINT cannot
# reach it (blocked by whatever started it).
self_interrupt_lines <- function() {
  c(
    "interrupt_in <- function(seconds) {",
    "  pid <- Sys.getpid()",
    "  parallel::mcparallel({",
    "    Sys.sleep(seconds)",
    "    tools::pskill(pid, tools::SIGINT)",
    "  }, detached = TRUE)",
    "}",
    "caught <- tryCatch({ interrupt_in(0); Sys.sleep(2); FALSE },",
    "  interrupt = function(e) TRUE)",
    "if (!caught) {",
    "  cat('no self-interrupt\\n')",
    "  quit(save = 'no')",
    "}"
  )
}

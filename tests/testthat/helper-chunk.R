# Sets a multisession plan of two workers for the calling test and restores
# the user's plan when it ends.
local_two_workers <- function(envir = parent.frame()) {
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  # first in, last out, so that earlier changes of the plan are undone after
  do.call(on.exit, list(substitute(future::plan(old), list(old = old)), add = TRUE,
                        after = FALSE), envir = envir)
}


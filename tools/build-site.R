# Builds the pkgdown site into the folder given on the command line, from the
# nivalto installed in the first library. The Bootstrap 5 template fetches a
# few JavaScript files on first use and the home page looks the package up on
# CRAN and Bioconductor; where those hosts cannot be reached, the site is
# built again with pkgdown's self-contained Bootstrap 3 template and without
# the links sidebar, and says so.
destination <- commandArgs(trailingOnly = TRUE)[1]
build <- function(override = list()) {
  unlink(destination, recursive = TRUE)
  pkgdown::build_site(
    devel = FALSE, install = FALSE, new_process = FALSE, preview = FALSE,
    override = c(list(destination = destination), override)
  )
}
offline <- function(e) {
  grepl("resolve host|cannot open URL|Failed to perform HTTP request", conditionMessage(e)) ||
    (!is.null(e$parent) && offline(e$parent))
}
tryCatch(build(), error = function(e) {
  if (!offline(e)) stop(e)
  message("\nThe network is out of reach: building with the offline template instead.\n")
  build(list(template = list(bootstrap = 3L), home = list(sidebar = FALSE)))
})

# The installed kernel header: its version and what it refuses to compile
# under.

header <- system.file("include", "nivalto", "nivalto.h", package = "nivalto")

test_that("the header's version macros are the package's version", {
  lines <- readLines(header)
  part <- function(name) {
    line <- grep(sprintf("^#define NIVALTO_VERSION_%s ", name), lines, value = TRUE)
    as.integer(sub(".* ", "", line))
  }
  version <- unclass(utils::packageVersion("nivalto"))[[1]]
  expect_identical(c(part("MAJOR"), part("MINOR"), part("PATCH")), version[1:3])
})

test_that("the header compiles under C++17 and refuses older standards and fast math", {
  skip_on_cran()
  skip_on_os("windows")
  compiler <- Sys.which(strsplit(trimws(system2(
    file.path(R.home("bin"), "R"), c("CMD", "config", "CXX17"),
    stdout = TRUE
  )), " ", fixed = TRUE)[[1]][1])
  skip_if(!nzchar(compiler), "needs the C++ compiler R uses")
  source_file <- tempfile(fileext = ".cpp")
  on.exit(unlink(source_file))
  writeLines(c("#include <nivalto/nivalto.h>", "int main() { return 0; }"), source_file)
  include <- paste0("-I", dirname(dirname(header)))
  compile <- function(...) {
    out <- suppressWarnings(system2(compiler, c(..., include, "-fsyntax-only", source_file),
      stdout = TRUE, stderr = TRUE
    ))
    status <- attr(out, "status")
    list(status = if (is.null(status)) 0L else status, output = paste(out, collapse = "\n"))
  }
  cases <- list(
    cxx17 = list(flags = "-std=c++17", refused = NULL),
    cxx14 = list(flags = "-std=c++14", refused = "need C++17 or later"),
    fast_math = list(flags = c("-std=c++17", "-ffast-math"), refused = "need IEEE arithmetic")
  )
  for (label in names(cases)) {
    case <- cases[[label]]
    got <- do.call(compile, as.list(case$flags))
    if (is.null(case$refused)) {
      expect_identical(got$status, 0L, label = label)
    } else {
      expect_false(identical(got$status, 0L), label = label)
      expect_match(got$output, case$refused, fixed = TRUE, label = label)
    }
  }
})

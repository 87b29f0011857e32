library(testthat)
library(nivalto)

test_check("nivalto")

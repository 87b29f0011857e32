# How far the cars of one group lie from those of another, by engine and
# weight: run with `make demo` or Rscript after installing nivalto.
library(nivalto)

vars <- c("mpg", "disp", "hp", "wt")
automatic <- mtcars[mtcars$am == 0, vars]
manual <- mtcars[mtcars$am == 1, vars]

cat("Euclidean distances, first automatic cars (rows) to first manual cars (columns):\n")
print(round(euc_dist(automatic[1:5, ], manual[1:4, ]), 2))

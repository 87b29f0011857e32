# Distance to closest record for a released version of a data set: how close
# do released records sit to the original ones, compared with new records?
# Run with `make demo`, or `Rscript demo.R [picture.png]` after installing
# nivalto; the picture goes to dcr-demo.png in the working directory unless a
# path is given.
library(nivalto)

args <- commandArgs(trailingOnly = TRUE)
picture <- if (length(args)) args[[1]] else "dcr-demo.png"

# New York air quality, May to September 1973: numbers with missing values
# (Ozone, Solar.R) and the month as a category.
aq <- airquality
aq$Month <- factor(month.abb[aq$Month], levels = month.abb[5:9])

# The original keeps two thirds of the days; the other third is the holdout,
# records from the same population that the release never saw.
set.seed(2024)
rows <- sample(nrow(aq))
original <- aq[rows[1:100], ]
holdout <- aq[rows[101:153], ]

# The released version: a resample of the original in which most records
# were perturbed and the others were copied unchanged, which the report
# should reveal. Copies with a missing value have no Euclidean or Mahalanobis
# distance, so only Gower counts every one of them as exact.
released <- original[sample(nrow(original), 80, replace = TRUE), ]
perturbed <- runif(nrow(released)) > 0.25
n <- sum(perturbed)
released$Ozone[perturbed] <- round(released$Ozone[perturbed] * exp(rnorm(n, sd = 0.2)))
released$Wind[perturbed] <- pmax(1, round(released$Wind[perturbed] + rnorm(n, sd = 1.5), 1))
released$Temp[perturbed] <- released$Temp[perturbed] + sample(-3:3, n, replace = TRUE)
released$Day[perturbed] <- sample(31, n, replace = TRUE)
rownames(released) <- NULL

cat(sprintf(
  paste0(
    "The release holds %d copies of original rows, %d of them with a ",
    "missing value.\n\n"
  ),
  sum(!perturbed), sum(!perturbed & !stats::complete.cases(released))
))

reports <- lapply(c("gower", "euclidean", "mahalanobis"), function(metric) {
  dcr(original, released, holdout, metric = metric)
})
for (report in reports) {
  print(report)
  cat("\n")
}

grDevices::png(picture, width = 1500, height = 500, res = 110)
graphics::par(mfrow = c(1, 3), mar = c(4.2, 4.2, 3, 1))
for (report in reports) plot(report, main = report$metric)
invisible(grDevices::dev.off())
cat("Distance plots written to", picture, "\n")

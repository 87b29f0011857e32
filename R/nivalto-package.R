#' nivalto: exact cross-distances and distance to closest record
#'
#' Distances between the rows of one data set and the rows of another,
#' computed exactly in a fixed order of operations: Euclidean and Mahalanobis
#' distances, as the full matrix (`euc_dist()`, `mah_dist()`) or as each row's
#' distance to its nearest row (`euc_dist_min()`, `mah_dist_min()`), and a
#' mixed-type Gower similarity to the closest record ([min_gower()]).
#'
#' @keywords internal
#' @useDynLib nivalto, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

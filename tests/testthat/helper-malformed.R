# Objects that R code cannot make but unserialize can: a matrix whose dim
# attribute does not match its length, as a corrupted file or a faulty package
# would deliver it.

# `m` with its dim attribute replaced by `dim`. The native serialization
# stores the attribute as an integer vector: its length (2) and the two
# extents, which are patched in the raw bytes.
with_patched_dim <- function(m, dim) {
  bytes <- serialize(m, NULL, xdr = FALSE)
  old <- writeBin(c(2L, dim(m)), raw(), endian = .Platform$endian)
  new <- writeBin(c(2L, as.integer(dim)), raw(), endian = .Platform$endian)
  starts <- which(bytes == old[1])
  at <- starts[vapply(starts, function(i) identical(bytes[i:(i + 11)], old), logical(1))]
  stopifnot(length(at) == 1)
  bytes[at:(at + 11)] <- new
  unserialize(bytes)
}

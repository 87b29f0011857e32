// The .Call interface: routine table, load-time registration and the wrappers.
//
// Each wrapper converts its arguments, calls one computation and returns its
// object. NIVALTO_BEGIN_WRAPPER/NIVALTO_END_WRAPPER (protect.h) turn
// exceptions into R conditions as Rcpp does; the converted arguments and the
// RNG scope live inside the try block, so they are released before the
// condition is raised with base's stop(). The conversions run R's
// part under unwind protection (protect.h): an R error there, in the second
// argument say, must not skip the release of the first.
#include "glue.h"
#include "protect.h"

#include <R_ext/Rdynload.h>

using Rcpp::NumericMatrix;

RcppExport NIVALTO_EXPORT SEXP _nivalto_euc_dist(SEXP xSEXP, SEXP ySEXP) {
  NIVALTO_BEGIN_WRAPPER
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const NumericMatrix x = nivalto::as_numeric_matrix(xSEXP, "Matrix 'x'");
  const NumericMatrix y = nivalto::as_numeric_matrix(ySEXP, "Matrix 'y'");
  result = euc_dist(x, y);
  return result;
  NIVALTO_END_WRAPPER
}

RcppExport NIVALTO_EXPORT SEXP _nivalto_euc_dist_min(SEXP xSEXP, SEXP ySEXP) {
  NIVALTO_BEGIN_WRAPPER
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const NumericMatrix x = nivalto::as_numeric_matrix(xSEXP, "Matrix 'x'");
  const NumericMatrix y = nivalto::as_numeric_matrix(ySEXP, "Matrix 'y'");
  result = euc_dist_min(x, y);
  return result;
  NIVALTO_END_WRAPPER
}

RcppExport NIVALTO_EXPORT SEXP _nivalto_mah_dist(SEXP xSEXP, SEXP ySEXP, SEXP covSEXP) {
  NIVALTO_BEGIN_WRAPPER
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const NumericMatrix x = nivalto::as_numeric_matrix(xSEXP, "Matrix 'x'");
  const NumericMatrix y = nivalto::as_numeric_matrix(ySEXP, "Matrix 'y'");
  const NumericMatrix cov = nivalto::as_numeric_matrix(covSEXP, "Matrix 'cov'");
  result = mah_dist(x, y, cov);
  return result;
  NIVALTO_END_WRAPPER
}

RcppExport NIVALTO_EXPORT SEXP _nivalto_mah_dist_min(SEXP xSEXP, SEXP ySEXP, SEXP covSEXP) {
  NIVALTO_BEGIN_WRAPPER
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const NumericMatrix x = nivalto::as_numeric_matrix(xSEXP, "Matrix 'x'");
  const NumericMatrix y = nivalto::as_numeric_matrix(ySEXP, "Matrix 'y'");
  const NumericMatrix cov = nivalto::as_numeric_matrix(covSEXP, "Matrix 'cov'");
  result = mah_dist_min(x, y, cov);
  return result;
  NIVALTO_END_WRAPPER
}

// Converts in reverse parameter order, so a bad 'k' is reported before a bad frame.
RcppExport NIVALTO_EXPORT SEXP _nivalto_min_gower_rcpp(SEXP data1SEXP, SEXP data2SEXP, SEXP kSEXP) {
  NIVALTO_BEGIN_WRAPPER
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int k = nivalto::as_int(kSEXP);
  const Rcpp::DataFrame data2 = nivalto::as_data_frame(data2SEXP, "data2");
  const Rcpp::DataFrame data1 = nivalto::as_data_frame(data1SEXP, "data1");
  result = min_gower_rcpp(data1, data2, k);
  return result;
  NIVALTO_END_WRAPPER
}

static const R_CallMethodDef call_routines[] = {
    {"_nivalto_euc_dist", (DL_FUNC)&_nivalto_euc_dist, 2},
    {"_nivalto_euc_dist_min", (DL_FUNC)&_nivalto_euc_dist_min, 2},
    {"_nivalto_mah_dist", (DL_FUNC)&_nivalto_mah_dist, 3},
    {"_nivalto_mah_dist_min", (DL_FUNC)&_nivalto_mah_dist_min, 3},
    {"_nivalto_min_gower_rcpp", (DL_FUNC)&_nivalto_min_gower_rcpp, 3},
    {nullptr, nullptr, 0}};

RcppExport NIVALTO_EXPORT void R_init_nivalto(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

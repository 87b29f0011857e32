// The .Call interface: routine table, load-time registration and the wrappers.
//
// Each wrapper converts its arguments with Rcpp, calls one computation and
// returns its object. BEGIN_RCPP/END_RCPP turn exceptions into R conditions;
// the converted arguments and the RNG scope live inside the try block, so they
// are released before the condition is raised with base's stop().
#include "glue.h"

#include <R_ext/Rdynload.h>

using Rcpp::NumericMatrix;

RcppExport SEXP _nivalto_euc_dist(SEXP xSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<const NumericMatrix&>::type x(xSEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type y(ySEXP);
  result = euc_dist(x, y);
  return result;
  END_RCPP
}

RcppExport SEXP _nivalto_euc_dist_min(SEXP xSEXP, SEXP ySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<const NumericMatrix&>::type x(xSEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type y(ySEXP);
  result = euc_dist_min(x, y);
  return result;
  END_RCPP
}

RcppExport SEXP _nivalto_mah_dist(SEXP xSEXP, SEXP ySEXP, SEXP covSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<const NumericMatrix&>::type x(xSEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type y(ySEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type cov(covSEXP);
  result = mah_dist(x, y, cov);
  return result;
  END_RCPP
}

RcppExport SEXP _nivalto_mah_dist_min(SEXP xSEXP, SEXP ySEXP, SEXP covSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<const NumericMatrix&>::type x(xSEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type y(ySEXP);
  Rcpp::traits::input_parameter<const NumericMatrix&>::type cov(covSEXP);
  result = mah_dist_min(x, y, cov);
  return result;
  END_RCPP
}

// Converts in reverse parameter order, so a bad 'k' is reported before a bad frame.
RcppExport SEXP _nivalto_min_gower_rcpp(SEXP data1SEXP, SEXP data2SEXP, SEXP kSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  Rcpp::traits::input_parameter<int>::type k(kSEXP);
  Rcpp::traits::input_parameter<Rcpp::DataFrame>::type data2(data2SEXP);
  Rcpp::traits::input_parameter<Rcpp::DataFrame>::type data1(data1SEXP);
  result = min_gower_rcpp(data1, data2, k);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_routines[] = {
    {"_nivalto_euc_dist", (DL_FUNC)&_nivalto_euc_dist, 2},
    {"_nivalto_euc_dist_min", (DL_FUNC)&_nivalto_euc_dist_min, 2},
    {"_nivalto_mah_dist", (DL_FUNC)&_nivalto_mah_dist, 3},
    {"_nivalto_mah_dist_min", (DL_FUNC)&_nivalto_mah_dist_min, 3},
    {"_nivalto_min_gower_rcpp", (DL_FUNC)&_nivalto_min_gower_rcpp, 3},
    {nullptr, nullptr, 0}};

RcppExport void R_init_nivalto(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

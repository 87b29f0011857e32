// The R calls that can raise an R error while C++ objects are alive.
//
// An R error is a longjmp: it would jump over the destructors of every Rcpp
// handle on the stack and keep the objects they protect alive for the rest of
// the session. So every such call runs under R's unwind protection, which
// turns the jump into a C++ exception that the wrapper resumes once the
// destructors have run; the R caller gets R's condition unchanged. The
// helpers below keep Rcpp's conversion messages and order.
#ifndef NIVALTO_PROTECT_H
#define NIVALTO_PROTECT_H

#include <Rcpp.h>

#include <string>

namespace nivalto {

// Runs `body`, which may call the R API but must not throw, under R's unwind
// protection; returns its value, which the caller must protect at once.
template <class Body>
SEXP protected_value(Body body) {
  return Rcpp::unwindProtect([&body]() -> SEXP { return body(); });
}

// The same for a body whose results are written through its captures.
template <class Body>
void protected_call(Body body) {
  Rcpp::unwindProtect([&body]() -> SEXP {
    body();
    return R_NilValue;
  });
}

// Argument conversions, as Rcpp does them (same messages, same order) but with
// R's part protected; matrices and data frames are also checked to be what
// their attributes claim. `name` is how messages refer to the object, e.g.
// "Matrix 'x'" or "data1".
Rcpp::NumericMatrix as_numeric_matrix(SEXP x, const char* name);
Rcpp::NumericVector as_numeric_vector(SEXP x);
Rcpp::DataFrame as_data_frame(SEXP x, const char* name);
int as_int(SEXP x);

// A data frame's row count as R reports it.
R_xlen_t row_count(const Rcpp::DataFrame& frame);

// A column of data frame `frame_name` (at 0-based `column_index`) as text: a
// character vector as it is, other atomic vectors through the global
// as.character, whose value is checked before use.
Rcpp::CharacterVector as_labels(SEXP column, const char* frame_name, R_xlen_t column_index);

// Results, allocated through R. A failed allocation stops with a message that
// names the result and its size instead of R's generic one.
// The overloads without `fill` leave the values unset.
Rcpp::NumericMatrix new_matrix(R_xlen_t rows, R_xlen_t cols, const char* what);
Rcpp::NumericMatrix new_matrix(R_xlen_t rows, R_xlen_t cols, const char* what, double fill);
Rcpp::NumericVector new_vector(R_xlen_t length, const char* what);
Rcpp::NumericVector new_vector(R_xlen_t length, const char* what, double fill);

// Human-readable size of `bytes` (KB, MB, GB, TB; powers of 1024, as R says them).
std::string format_bytes(double bytes);

// The failure path of a wrapper, in two halves. What was caught is first
// copied into plain C++ data: no R code runs inside a catch block, where a
// longjmp would skip the C++ runtime's cleanup of the exception. Only once
// the try block's handles are gone (and with them the RNG scope) is the
// failure raised in R: an R jump resumed, an interrupt acted on, or an error
// condition built as Rcpp builds it and signalled with base's stop.
struct Failure {
  enum Kind { kNone, kInterrupt, kJump, kCondition, kUnknown };
  Kind kind = kNone;
  SEXP token = R_NilValue;      // the R jump to resume (kJump)
  bool rcpp_exception = false;  // raised by Rcpp::stop
  std::string type, message;    // the exception's class name and text
};

// The exception being handled, as a Failure; call only inside a catch block.
Failure caught_failure() noexcept;

// Raises `failure` in R through `stop_sym` evaluated in base. Returns (R's
// NULL) only after an interrupt that R did not act on.
SEXP raise_failure(Failure& failure, SEXP stop_sym);

}  // namespace nivalto

// A wrapper's body between these two: like Rcpp's BEGIN_RCPP and END_RCPP,
// with the same conditions, but the call that the condition reports is found
// without trusting the R functions the caller may have masked.
#define NIVALTO_BEGIN_WRAPPER                      \
  static const SEXP stop_sym = Rf_install("stop"); \
  nivalto::Failure failure;                        \
  try {
#define NIVALTO_END_WRAPPER              \
  }                                      \
  catch (...) {                          \
    failure = nivalto::caught_failure(); \
  }                                      \
  return nivalto::raise_failure(failure, stop_sym);

#endif

// The value of an operation that can fail for a reason a person reads, or
// that reason. The second of the two ways code here reports a failure: a
// system call, and a thin wrapper of one, returns 0 or a positive errno and
// writes its out-parameters only on success; whatever has words for a
// person returns a Result. Self-contained, so that any program may use it.
#pragma once

#include <string>
#include <utility>
#include <variant>

// Why there is no value: words for a person, without a line feed, and,
// where callers tell failures apart, a number to do it by (a program's own
// result code, or the errno of the call that failed); 0 otherwise.
struct Failure {
  std::string text;
  int code = 0;
};

// The value of a Result that only says whether it worked.
struct Done {};

template <typename T = Done>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok (std::bad_variant_access otherwise).
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when not ok (std::bad_variant_access otherwise).
  const std::string& error() const { return std::get<1>(state_).text; }
  int error_code() const { return std::get<1>(state_).code; }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

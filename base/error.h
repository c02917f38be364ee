// SPDX-License-Identifier: GPL-2.0-or-later
// The error value every fallible operation returns, and Result<T> for
// operations that also produce a value. Nothing is thrown: a caller tests
// the result at once and either passes the error on or wraps it with a
// short context ("failed to write slot b: <lower message>").
#pragma once

#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string message;
};

// Empty on success.
using Status = std::optional<Error>;

inline Error errorf(std::string message) { return Error{std::move(message)}; }

// Places the lower error's message after a context, as "context: lower".
inline Error wrap(std::string_view context, const Error& lower) {
  return Error{std::string(context) + ": " + lower.message};
}

template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const Error& error() const { return *error_; }
  Status status() const { return error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

// SPDX-License-Identifier: GPL-2.0-or-later
// The error value every fallible operation returns: Status when there is
// nothing else to return, Result<T> when there is. Nothing is thrown: a
// caller tests the result at once and either passes the error on or wraps it
// with a short context ("failed to write slot b: <lower message>").
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

struct Error {
  // What the user reads, whole: the outermost error's message is printed.
  std::string message;
  // The system's error number behind the message, kept through wrapping so
  // that a caller can act on the cause without reading the text; 0 when the
  // error did not come from the system.
  int code = 0;

  bool isAlreadyExists() const { return code == EEXIST; }
};

inline Error errorf(std::string message) { return Error{std::move(message)}; }

// Places the lower error's message after a context, as "context: lower".
inline Error wrap(std::string_view context, const Error& lower) {
  return Error{std::string(context) + ": " + lower.message, lower.code};
}

// Success, or one error. Dropping a Status unread is a compile error
// (-Werror=unused-result); "(void)" marks a failure that is ignored on
// purpose.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

inline Status success() { return Status(); }

// A value, or the error that kept it from being produced.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  const T& value() const { return std::get<0>(state_); }
  T& value() { return std::get<0>(state_); }
  const Error& error() const { return std::get<1>(state_); }
  Status status() const { return ok() ? success() : Status(error()); }

 private:
  std::variant<T, Error> state_;
};

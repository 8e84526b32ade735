// Errors are values: a result holds either a value or one error text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace morva::shell {

// Fallible functions return a value or an Error, and both convert implicitly to Result, so one
// function can `return value;` or `return err("...");`. Callers test ok() before reading either
// side.
struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // On a failed result std::get throws std::bad_variant_access.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

// With no value to hold, an empty optional means success; an Error with an empty message still
// counts as failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e.message)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Requires !ok(): dereferencing an empty optional is undefined, whereas the primary template
  // throws.
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

}  // namespace morva::shell

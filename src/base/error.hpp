#pragma once
// Error values: no exceptions cross our functions. An empty Error means success.
//
//   Error err = Errorf("read session state: %w", cause);  // text = prefix + cause's text
//   if (Is(err, ErrNoSessionState)) ...                    // walks wrapped and joined causes
//   Error all = Join(a, b);                                 // texts one per line
//
// Format verbs follow Go's fmt: %w wraps an Error, %v its text (or a value's default form),
// %s plain text, %q a Go-quoted string, %d a decimal integer, %% a percent sign.
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vexil {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this is a failure.
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full text, causes included. Empty for success.
  const std::string& Message() const;

  // Causes this error wraps (%w) or joins. Empty for plain errors.
  const std::vector<Error>& Causes() const;

  // Identity comparison: the same error value (copies share identity).
  friend bool SameError(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

  // A plain error with a fixed text; each call makes a new identity.
  static Error New(std::string text);
  // An error with the given full text that wraps the given causes.
  static Error Wrap(std::string text, std::vector<Error> causes);

 private:
  struct Impl {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A sentinel: compared by identity through any wrapping.
//   inline const Error ErrNoSessionState = NewSentinel("no session state");
inline Error NewSentinel(std::string text) { return Error::New(std::move(text)); }

// True when err or anything it wraps or joins is target (by identity).
bool Is(const Error& err, const Error& target);

// Joins the non-empty errors; the text lists them one per line. No failures → success.
Error Join(std::vector<Error> errors);
template <class... E>
  requires(std::same_as<std::decay_t<E>, Error> && ...)
Error Join(const E&... errors) {
  return Join(std::vector<Error>{errors...});
}

// Go's strconv.Quote.
std::string Quote(std::string_view text);

namespace detail {
using FormatArg = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Error>;

template <class T>
FormatArg ToFormatArg(const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return value;
  } else if constexpr (std::is_same_v<D, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(value);
  } else {
    return std::string_view(value);
  }
}

Error Format(std::string_view format, const std::vector<FormatArg>& args);
std::string FormatText(std::string_view format, const std::vector<FormatArg>& args);
}  // namespace detail

// Builds an error from a Go-style format. Every %w argument becomes a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return detail::Format(format, std::vector<detail::FormatArg>{detail::ToFormatArg(args)...});
}

// The same formatting for plain text (%w prints the error's text).
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return detail::FormatText(format, std::vector<detail::FormatArg>{detail::ToFormatArg(args)...});
}

// Value-or-error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) error_ = Error::New("Result built from a success error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vexil

// Outcome values of vorda-cli: a plain failure, a usage error (exit 2, usage
// text appended) or a refusal at a question (exit 1, not logged).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lib/error.hpp"

namespace vorda {

enum class CliErrorKind { Failure, Usage, Cancelled };

struct CliError {
    CliErrorKind kind = CliErrorKind::Failure;
    Error error;

    CliError(Error e) : error(std::move(e)) {}  // NOLINT: a library failure converts as is
    CliError(CliErrorKind k, Error e) : kind(k), error(std::move(e)) {}

    // Usage and cancel errors keep their kind; the text shown stays their own
    // message, so added context only matters for plain failures.
    CliError context(std::string message) && {
        if (kind != CliErrorKind::Failure) return std::move(*this);
        return CliError(std::move(error).context(std::move(message)));
    }
    bool is_usage() const { return kind == CliErrorKind::Usage; }
    bool is_cancelled_by_user() const { return kind == CliErrorKind::Cancelled; }
};

CliError usage_error(std::string message);
CliError cancelled_by_user(std::string message);
CliError plain_error(std::string message);

// An error chain for the terminal: every message in the UI language when the
// translation table knows it (library messages are English keys), joined by ": ".
std::string tr_chain(const Error& error);

template <typename T>
class [[nodiscard]] CliResult {
public:
    CliResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    CliResult(CliError e) : v_(std::in_place_index<1>, std::move(e)) {}
    CliResult(Error e) : v_(std::in_place_index<1>, CliError(std::move(e))) {}
    CliResult(Result<T>&& r) {
        if (r.ok()) v_.template emplace<0>(std::move(r).value());
        else v_.template emplace<1>(CliError(std::move(r).error()));
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    CliError& error() & { return std::get<1>(v_); }
    CliError&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, CliError> v_{std::in_place_index<1>, CliError(Error())};
};

template <>
class [[nodiscard]] CliResult<void> {
public:
    CliResult() = default;
    CliResult(CliError e) : e_(std::move(e)) {}
    CliResult(Error e) : e_(CliError(std::move(e))) {}
    CliResult(Status&& s) {
        if (!s.ok()) e_.emplace(CliError(std::move(s).error()));
    }

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    CliError& error() & { return *e_; }
    CliError&& error() && { return std::move(*e_); }

private:
    std::optional<CliError> e_;
};

using CliStatus = CliResult<void>;

}  // namespace vorda

// Error values with a chain of context messages, and Result<T>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <filesystem>

#include <fmt/format.h>

namespace vorda {

// Kind of an input/output failure, kept when wrapped so callers can tell a
// missing file from other failures.
enum class IoKind { None, NotFound, PermissionDenied, AlreadyExists, Other };

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;

    // A failure reported by the system: message is the system's description.
    static Error from_errno(int err);
    static Error from_error_code(const std::error_code& ec);
    // A system failure with a message of the caller's, keeping the errno's kind.
    static Error system(std::string message, int err);

    // Wraps this error as the cause of a new outer message.
    Error context(std::string message) &&;

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // Outermost message only.
    const std::string& short_text() const { return message_; }
    // Every message, outermost first, joined by ": ".
    std::string full() const;
    // The innermost system failure kind, when one is in the chain.
    IoKind io_kind() const;
    // The errno of the innermost system failure, or 0.
    int sys_errno() const;
    bool is_cancelled() const { return !cause_ && message_ == "Cancelled"; }

private:
    std::string message_;
    std::unique_ptr<Error> cause_;
    IoKind kind_ = IoKind::None;
    int errno_ = 0;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    Error& error() & { return std::get<1>(v_); }
    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }
    Error take_error() { return std::move(std::get<1>(v_)); }

    // On failure, wraps the error with an outer message; on success passes through.
    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return Result(std::move(error()).context(std::move(message)));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    Error& error() & { return *e_; }
    const Error& error() const& { return *e_; }
    Error&& error() && { return std::move(*e_); }
    Error take_error() { return std::move(*e_); }
    Result context(std::string message) && {
        if (ok()) return Result();
        return Result(std::move(*e_).context(std::move(message)));
    }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

// Error with a single message and no cause.
Error format_error(std::string message);
inline Error error_from_text(std::string message) { return format_error(std::move(message)); }

template <typename... Args>
Error format_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The "Cancelled" error of a cancelled long operation.
Error cancelled_error();

// Text of bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

// Plain display form of a path: its bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_display(const std::filesystem::path& p);

// Wraps a system failure (errno) with "{template}" filled with the path.
Error io_error(std::string_view message_template, const std::filesystem::path& p, int err);
Error io_error(std::string_view message_template, const std::filesystem::path& p, const std::error_code& ec);

// Context constructors of the shared message family. Each takes the failure
// and the values its message names.
Error context_server_unreachable(Error cause, std::string_view server);
Error context_cannot_write_zip(Error cause, const std::filesystem::path& p);
Error context_cannot_write_download(Error cause, const std::filesystem::path& p);
Error context_cannot_start(Error cause, std::string_view program);
Error context_update_failed(Error cause, std::string_view ns, std::string_view name, std::string_view version);
Error context_install_failed(Error cause, std::string_view ns, std::string_view name, std::string_view version);
Error context_download_interrupted(Error cause, std::string_view ns, std::string_view name, std::string_view version);
Error context_cannot_delete(Error cause, const std::filesystem::path& p);
Error context_cannot_create(Error cause, const std::filesystem::path& p);
Error context_cannot_write(Error cause, const std::filesystem::path& p);
Error context_cannot_set_permissions(Error cause, const std::filesystem::path& p);
Error wrap_time_parse_error(Error cause, std::string message);
Error base64_error_with_context(Error cause, std::string message);
Error zip_error_with_context(Error cause, std::string message);

// A write failure on a temporary file: "{description} at path \"{tmp}\"", same kind.
Error io_error_with_message(int err, const std::filesystem::path& tmp);

}  // namespace vorda

// Early-return helpers.
#define VORDA_CONCAT_INNER(a, b) a##b
#define VORDA_CONCAT(a, b) VORDA_CONCAT_INNER(a, b)
#define VORDA_TRY(expr)                                              \
    do {                                                             \
        auto&& vorda_try_r_ = (expr);                                \
        if (!vorda_try_r_.ok()) return std::move(vorda_try_r_).error(); \
    } while (0)
#define VORDA_TRY_ASSIGN_IMPL(tmp, lhs, expr)      \
    auto tmp = (expr);                             \
    if (!tmp.ok()) return std::move(tmp).error();  \
    lhs = std::move(tmp).value()
#define VORDA_TRY_ASSIGN(lhs, expr) VORDA_TRY_ASSIGN_IMPL(VORDA_CONCAT(vorda_try_v_, __LINE__), lhs, expr)

/*
 * Builds error values and the message chains around them. A system failure becomes an Error
 * holding a kind and an errno, and each context call moves it one level deeper under a new
 * message. Text for display is joined from the outside in, while kind and errno are read from the
 * innermost error, so wrapping never hides them. Paths and program names pass through lossy_utf8
 * so that messages stay valid UTF-8.
 */
#include "lib/error.hpp"

#include <cerrno>
#include <cstring>

#include "lib/text.hpp"

namespace vorda {

namespace {

// Errnos without a kind of their own become Other; callers that need the difference read
// sys_errno.
IoKind kind_of_errno(int err) {
    switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case 0: return IoKind::None;
    default: return IoKind::Other;
    }
}

// Decodes UTF-8, replacing every broken sequence by one U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Utf8Char c = decode_utf8_at(s, i);
        if (c.cp) {
            out.append(s.substr(i, c.len));
            i += c.len;
        } else {
            // These three bytes are U+FFFD in UTF-8. Only the broken part is skipped, so valid
            // text after it survives.
            out += "\xEF\xBF\xBD";
            i += c.broken_len;
        }
    }
    return out;
}

}  // namespace

Error Error::from_errno(int err) {
    Error e(std::strerror(err));
    e.kind_ = kind_of_errno(err);
    e.errno_ = err;
    return e;
}

Error Error::system(std::string message, int err) {
    Error e(std::move(message));
    e.kind_ = kind_of_errno(err);
    e.errno_ = err;
    return e;
}

Error Error::from_error_code(const std::error_code& ec) {
    // Only these two categories hold errno values on POSIX. Others keep just their text, with kind
    // Other and errno 0.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return from_errno(ec.value());
    Error e(ec.message());
    e.kind_ = IoKind::Other;
    return e;
}

// Moves this error to the heap as the cause, which leaves the old object spent. The outer error
// keeps kind None and errno 0; the real values stay at the inner end of the chain.
Error Error::context(std::string message) && {
    Error outer(std::move(message));
    outer.cause_ = std::make_unique<Error>(std::move(*this));
    return outer;
}

std::string Error::full() const {
    std::string out = message_;
    // For example, "Cannot write: /a" wrapped around "Permission denied" reads "Cannot write: /a:
    // Permission denied".
    for (const Error* c = cause_.get(); c; c = c->cause_.get()) {
        out += ": ";
        out += c->message_;
    }
    return out;
}

// Walks to the last cause and ignores the kinds on the way.
IoKind Error::io_kind() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->kind_;
}

int Error::sys_errno() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return e->errno_;
}

// Plain text with no arguments lands here rather than in the template, so braces in it are kept as
// they are.
Error format_error(std::string message) { return Error(std::move(message)); }

// The text must stay equal to the one is_cancelled compares with. Once wrapped in context, the
// error no longer counts as cancelled, because it then has a cause.
Error cancelled_error() { return Error("Cancelled"); }

std::string path_display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

Error io_error(std::string_view message_template, const std::filesystem::path& p, int err) {
    // The template is parsed at run time, so fmt throws if it is malformed or asks for more than
    // the one path.
    return Error::from_errno(err).context(fmt::format(fmt::runtime(message_template), path_display(p)));
}

Error io_error(std::string_view message_template, const std::filesystem::path& p, const std::error_code& ec) {
    return Error::from_error_code(ec).context(fmt::format(fmt::runtime(message_template), path_display(p)));
}

// Trailing slashes are dropped from the shown address: "host//" is reported as "host".
Error context_server_unreachable(Error cause, std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return std::move(cause).context(fmt::format("Failed to reach the server: {}", server));
}
Error context_cannot_write_zip(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot write: {}", path_display(p)));
}
Error context_cannot_write_download(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot write: {}", path_display(p)));
}
Error context_cannot_start(Error cause, std::string_view program) {
    return std::move(cause).context(fmt::format("Cannot start: {}", lossy_utf8(program)));
}
Error context_update_failed(Error cause, std::string_view ns, std::string_view name, std::string_view version) {
    // The three parts are joined by dashes, as in "ns-name-1.0".
    return std::move(cause).context(fmt::format("Update failed: {}-{}-{}", ns, name, version));
}
Error context_install_failed(Error cause, std::string_view ns, std::string_view name, std::string_view version) {
    return std::move(cause).context(fmt::format("Install failed: {}-{}-{}", ns, name, version));
}
Error context_download_interrupted(Error cause, std::string_view ns, std::string_view name, std::string_view version) {
    return std::move(cause).context(fmt::format("Download interrupted: {}-{}-{}", ns, name, version));
}
Error context_cannot_delete(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot delete: {}", path_display(p)));
}
Error context_cannot_create(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot create: {}", path_display(p)));
}
Error context_cannot_write(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot write: {}", path_display(p)));
}
Error context_cannot_set_permissions(Error cause, const std::filesystem::path& p) {
    return std::move(cause).context(fmt::format("Cannot set permissions: {}", path_display(p)));
}
Error wrap_time_parse_error(Error cause, std::string message) { return std::move(cause).context(std::move(message)); }
Error base64_error_with_context(Error cause, std::string message) { return std::move(cause).context(std::move(message)); }
Error zip_error_with_context(Error cause, std::string message) { return std::move(cause).context(std::move(message)); }

Error io_error_with_message(int err, const std::filesystem::path& tmp) {
    // Description and path share one message with no cause, so the errno sits on this error itself
    // and is still found after a caller wraps it.
    return Error::system(fmt::format("{} at path \"{}\"", std::strerror(err), path_display(tmp)), err);
}

std::string lossy_utf8_text(std::string_view s) { return lossy_utf8(s); }

}  // namespace vorda

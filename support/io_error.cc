/*
 * Builds IoError values from errno codes or library messages and renders them as text. The
 * factories fix the representation, and display() and debug() switch on it to choose their format.
 * An OS error stores its code and kind but no message, which is looked up each time the error is
 * rendered. The free functions at the end translate bare errno values and need no IoError.
 */
#include "support/io_error.h"

#include <cerrno>
#include <cstring>

#include "support/debug.h"

namespace kex {

// The switch has no default, so a compiler can warn when a new enumerator is left out. The return
// after it covers a value outside the enumeration.
std::string_view io_error_kind_name(IoErrorKind kind) {
  // clang-format off
  switch (kind) {
// The same token serves as case label and text: KEX_KIND(NotFound) expands to a case for
// IoErrorKind::NotFound that returns "NotFound". Renaming an enumerator therefore changes the
// debug output. The returned view points at a string literal, so it never dangles.
#define KEX_KIND(k) \
  case IoErrorKind::k: \
    return #k;
    KEX_KIND(NotFound)
    KEX_KIND(PermissionDenied)
    KEX_KIND(ConnectionRefused)
    KEX_KIND(ConnectionReset)
    KEX_KIND(ConnectionAborted)
    KEX_KIND(NotConnected)
    KEX_KIND(AddrInUse)
    KEX_KIND(AddrNotAvailable)
    KEX_KIND(BrokenPipe)
    KEX_KIND(AlreadyExists)
    KEX_KIND(WouldBlock)
    KEX_KIND(NotADirectory)
    KEX_KIND(IsADirectory)
    KEX_KIND(DirectoryNotEmpty)
    KEX_KIND(ReadOnlyFilesystem)
    KEX_KIND(InvalidInput)
    KEX_KIND(InvalidData)
    KEX_KIND(TimedOut)
    KEX_KIND(WriteZero)
    KEX_KIND(StorageFull)
    KEX_KIND(ResourceBusy)
    KEX_KIND(Deadlock)
    KEX_KIND(CrossesDevices)
    KEX_KIND(TooManyLinks)
    KEX_KIND(InvalidFilename)
    KEX_KIND(ArgumentListTooLong)
    KEX_KIND(Interrupted)
    KEX_KIND(Unsupported)
    KEX_KIND(UnexpectedEof)
    KEX_KIND(OutOfMemory)
    KEX_KIND(Other)
    KEX_KIND(Uncategorized)
#undef KEX_KIND
  }
  // clang-format on
  return "Uncategorized";
}

IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case E2BIG:
      return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EBUSY:
      return IoErrorKind::ResourceBusy;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case EDEADLK:
      return IoErrorKind::Deadlock;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EISDIR:
      return IoErrorKind::IsADirectory;
    case EMLINK:
      return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG:
      return IoErrorKind::InvalidFilename;
    case ENOENT:
      return IoErrorKind::NotFound;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    case ENOSPC:
      return IoErrorKind::StorageFull;
    case ENOSYS:
      return IoErrorKind::Unsupported;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case ENOTDIR:
      return IoErrorKind::NotADirectory;
    case ENOTEMPTY:
      return IoErrorKind::DirectoryNotEmpty;
    // Two codes share one kind here, so the kind alone cannot tell them apart; raw_os_error()
    // still can.
    case EPERM:
    case EACCES:
      return IoErrorKind::PermissionDenied;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EROFS:
      return IoErrorKind::ReadOnlyFilesystem;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EXDEV:
      return IoErrorKind::CrossesDevices;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both, and a second
    // label for it would not compile.
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    // Codes without a case, such as ECHILD and EBADF, land here; an error built by from_os() still
    // carries the number.
    default:
      return IoErrorKind::Uncategorized;
  }
}

// This is the one factory that sets os_code_, which is why display() and debug() may dereference
// it under Repr::Os without a check. The text stays empty because both look the message up by
// code.
IoError IoError::from_os(int code) { return IoError(Repr::Os, io_error_kind_from_errno(code), code, {}); }
// Call this directly after the failed call, since a later library call may overwrite errno.
IoError IoError::last_os_error() { return from_os(errno); }
// The message is copied, so the view only has to live for the duration of the call.
IoError IoError::simple(IoErrorKind kind, std::string_view message) {
  return IoError(Repr::Simple, kind, std::nullopt, std::string(message));
}
IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError(Repr::Custom, kind, std::nullopt, std::move(text));
}
IoError IoError::from_kind(IoErrorKind kind) { return IoError(Repr::Kind, kind, std::nullopt, {}); }

namespace {

// The text a bare kind displays as.
std::string_view kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
    default:
      return "uncategorized error";
  }
}

}  // namespace

std::string IoError::display() const {
  switch (repr_) {
    case Repr::Os:
      return os_error_message(*os_code_) + " (os error " + std::to_string(*os_code_) + ")";
    case Repr::Simple:
    case Repr::Custom:
      return text_;
    case Repr::Kind:
      return std::string(kind_description(kind_));
  }
  // Each Repr value returns inside the switch; this line gives the function a result for a value
  // outside the enumeration.
  return text_;
}

std::string IoError::debug() const {
  std::string kind(io_error_kind_name(kind_));
  switch (repr_) {
    case Repr::Os:
      return debug_record("Os", {{"code", std::to_string(*os_code_)},
                                 {"kind", kind},
                                 {"message", debug_quote(os_error_message(*os_code_))}});
    case Repr::Simple:
      return debug_record("Error", {{"kind", kind}, {"message", debug_quote(text_)}});
    // Simple and Custom display alike and differ only here, in the record name and in the field
    // name "error" instead of "message".
    case Repr::Custom:
      return debug_record("Custom", {{"kind", kind}, {"error", debug_quote(text_)}});
    case Repr::Kind:
      return debug_tuple("Kind", {kind});
  }
  return kind;
}

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  // The text is copied into a string before buf goes out of scope, because msg may point into it.
  return msg ? std::string(msg) : std::string("Unknown error");
}

std::string_view errno_name(int code) {
  const char* name = strerrorname_np(code);
  // strerrorname_np returns null for a code it does not know, and a string_view must not be built
  // from a null pointer.
  return name ? std::string_view(name) : std::string_view("UnknownErrno");
}

std::string kernel_error_text(std::string_view step, int code) {
  // This description is never translated, while the strerror_r text used further down follows the
  // locale, so the two can differ although they describe the same code.
  const char* desc = strerrordesc_np(code);
  std::string out(step);
  out += ": ";
  out += errno_name(code);
  out += ": ";
  // The null check comes first because appending a null pointer to a string is undefined.
  out += desc ? desc : "Unknown errno";
  out += ": ";
  out += os_error_message(code);
  out += " (os error " + std::to_string(code) + ")";
  return out;
}

}  // namespace kex

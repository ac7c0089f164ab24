// IoError: the error of an input/output operation, with the display and
// debug forms that reach the node and the logs:
//   display: "No such file or directory (os error 2)" for an OS error, the
//            bare message otherwise ("failed to fill whole buffer");
//   debug:   `Os { code: 2, kind: NotFound, message: "No such file or directory" }`,
//            `Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }`
//            for a fixed message, `Custom { kind: Other, error: "..." }` for an
//            owned text, `Kind(UnexpectedEof)` for a bare kind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kex {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  ResourceBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// The kind's variant name, as the debug forms print it.
std::string_view io_error_kind_name(IoErrorKind kind);
// The kind an errno value falls under.
IoErrorKind io_error_kind_from_errno(int code);

class IoError {
 public:
  // An error reported by the operating system with this errno value.
  static IoError from_os(int code);
  // The current errno.
  static IoError last_os_error();
  // A fixed message of the library ("failed to fill whole buffer").
  static IoError simple(IoErrorKind kind, std::string_view message);
  // An owned text, as when a decode failure becomes an I/O error.
  static IoError custom(IoErrorKind kind, std::string text);
  // A kind without text.
  static IoError from_kind(IoErrorKind kind);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return os_code_; }

  std::string display() const;
  std::string debug() const;

 private:
  enum class Repr { Os, Simple, Custom, Kind };
  IoError(Repr repr, IoErrorKind kind, std::optional<int> code, std::string text)
      : repr_(repr), kind_(kind), os_code_(code), text_(std::move(text)) {}
  Repr repr_;
  IoErrorKind kind_;
  std::optional<int> os_code_;
  std::string text_;
};

// The operating system's message for an errno value ("No such file or directory").
std::string os_error_message(int code);
// The symbolic name of an errno value ("ENOENT"), or "UnknownErrno".
std::string_view errno_name(int code);

// The text of a failed system call: "<step>: <ENAME>: <description>: <os
// message> (os error N)", for example
// "waitpid: ECHILD: No child processes: No child processes (os error 10)".
// `code` is the call's errno; the os message is that of the same error.
std::string kernel_error_text(std::string_view step, int code);

}  // namespace kex

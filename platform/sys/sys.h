// Thin wrappers of the system calls glibc does not wrap, and the process
// CPU-time clock. Each does its call and nothing more: a negative return with
// errno set is the caller's to report.
#pragma once

#include <chrono>
#include <cstdint>

namespace kex::sys {

int sys_pivot_root(const char* new_root, const char* put_old);

// Landlock: the three calls and the constants of ABI version 1.
inline constexpr std::uint64_t kLandlockAccessFsExecute = 1ull << 0;
inline constexpr std::uint64_t kLandlockAccessFsWriteFile = 1ull << 1;
inline constexpr std::uint64_t kLandlockAccessFsReadFile = 1ull << 2;
inline constexpr std::uint64_t kLandlockAccessFsReadDir = 1ull << 3;
inline constexpr std::uint64_t kLandlockAccessFsRemoveDir = 1ull << 4;
inline constexpr std::uint64_t kLandlockAccessFsRemoveFile = 1ull << 5;
inline constexpr std::uint64_t kLandlockAccessFsMakeChar = 1ull << 6;
inline constexpr std::uint64_t kLandlockAccessFsMakeDir = 1ull << 7;
inline constexpr std::uint64_t kLandlockAccessFsMakeReg = 1ull << 8;
inline constexpr std::uint64_t kLandlockAccessFsMakeSock = 1ull << 9;
inline constexpr std::uint64_t kLandlockAccessFsMakeFifo = 1ull << 10;
inline constexpr std::uint64_t kLandlockAccessFsMakeBlock = 1ull << 11;
inline constexpr std::uint64_t kLandlockAccessFsMakeSym = 1ull << 12;
inline constexpr std::uint64_t kLandlockAbi1HandledFs = (1ull << 13) - 1;
// The rights that make sense on a single file rather than a directory.
inline constexpr std::uint64_t kLandlockAccessFile =
    kLandlockAccessFsExecute | kLandlockAccessFsWriteFile | kLandlockAccessFsReadFile;

// The ABI version the kernel offers (>= 1), or -1 with errno.
int sys_landlock_abi_version();
// A rule set handling `handled_access_fs`; returns its descriptor or -1.
int sys_landlock_create_ruleset(std::uint64_t handled_access_fs);
// Allows `allowed_access` beneath the file or directory open as `parent_fd`.
int sys_landlock_add_path_rule(int ruleset_fd, std::uint64_t allowed_access, int parent_fd);
int sys_landlock_restrict_self(int ruleset_fd);

// The CPU time of the whole process (all threads) from CLOCK_PROCESS_CPUTIME_ID.
std::chrono::nanoseconds process_cpu_time();

}  // namespace kex::sys

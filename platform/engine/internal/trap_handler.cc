#include "platform/engine/internal/trap_handler.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "support/panic.h"

namespace kex::engine::internal {
namespace {

struct CodeRange {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<const void*> owner{nullptr};
};

constexpr std::size_t kMaxCodeRanges = 4096;
constexpr std::size_t kAltStackSize = 64 * 1024;
// Room kept free at the end of a thread's stack for the host side of a trap.
constexpr std::uintptr_t kStackMargin = 128 * 1024;

std::array<CodeRange, kMaxCodeRanges> g_code_ranges;
std::mutex g_code_ranges_lock;
std::once_flag g_handlers_installed;
struct sigaction g_previous[32];

struct ActiveCall {
  sigjmp_buf jump;
  TrapCode code;
  GuestTrap* trap;
  ActiveCall* previous;
  std::uintptr_t stack_limit;  // of the outermost guest call of the thread
  // Every guest frame of this call lies below call_guest's own frame.
  std::uintptr_t frames_end;
  bool in_host;  // a host function of this call is running
};

// The signal stack of a thread, unmapped when the thread ends.
struct AltStack {
  void* alt_stack = nullptr;
  ~AltStack() {
    if (alt_stack == nullptr) return;
    stack_t disable{};
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, nullptr);
    munmap(alt_stack, kAltStackSize);
  }
};

__attribute__((tls_model("initial-exec"))) thread_local ActiveCall* t_active = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t t_stack_low = 0;
__attribute__((tls_model("initial-exec"))) thread_local std::uintptr_t t_stack_high = 0;
thread_local AltStack t_alt_stack;

// The end of the registered code range holding `pc`, or 0.
std::uintptr_t generated_code_end(std::uintptr_t pc) {
  for (const CodeRange& r : g_code_ranges) {
    const std::uintptr_t start = r.start.load(std::memory_order_acquire);
    const std::uintptr_t end = r.end.load(std::memory_order_acquire);
    if (start != 0 && pc >= start && pc < end) return end;
  }
  return 0;
}

bool is_generated_code(std::uintptr_t pc) { return generated_code_end(pc) != 0; }

// The trap code of the trap instruction at `pc`: ud1 with the code as
// displacement, [67] 0F B9 40 NN. Reads no byte beyond the code's range.
TrapCode decode_trap_instruction(std::uintptr_t pc, std::uintptr_t code_end) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pc);
  std::size_t available = code_end - pc;
  if (available > 0 && bytes[0] == 0x67) {
    ++bytes;
    --available;
  }
  if (available >= 4 && bytes[0] == 0x0F && bytes[1] == 0xB9 && bytes[2] == 0x40)
    return decode_trap_code(bytes[3]).value_or(TrapCode::Unreachable);
  return TrapCode::Unreachable;
}

TrapCode classify(int signal, const siginfo_t* info, std::uintptr_t pc, std::uintptr_t sp) {
  if (signal == SIGILL) return decode_trap_instruction(pc, generated_code_end(pc));
  if (signal == SIGFPE) return TrapCode::IntegerDivideByZero;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // A fault just below or inside this thread's stack is the stack running
  // out; so is one next to the stack pointer (a probe of a large frame), for
  // threads whose bounds are unknown. Linear memory is mapped far from any
  // stack.
  if (t_stack_high != 0 && address + 16 * 65536 >= t_stack_low && address < t_stack_high)
    return TrapCode::StackExhausted;
  if (address <= sp + 4096 && address + 16 * 65536 >= sp) return TrapCode::StackExhausted;
  return TrapCode::MemoryOutOfBounds;
}

void forward(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  // A fault the kernel raised cannot be ignored: it would recur at once,
  // forever. Without the engine the kernel would kill the process, so the
  // default action below does; only a signal sent by another process is
  // ignored as asked.
  const bool raised_by_kernel = info->si_code > 0;
  if (previous.sa_handler == SIG_IGN && !raised_by_kernel) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // Default action: restore it; returning re-executes the fault, which then
  // ends the process as it would have without the engine. A signal sent by
  // another process does not recur by itself, so it is sent again.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signal, &dfl, nullptr);
  if (!raised_by_kernel) raise(signal);
}

// Records the guest frames from `pc` up the frame-pointer chain (generated
// code always keeps frame pointers). Every frame pointer followed must lie
// in [low, high), the stack between the innermost frame and call_guest's,
// and above the one before it, so a corrupt chain ends the walk instead of
// faulting. Safe in a signal handler.
void record_frames(GuestTrap& trap, std::uintptr_t pc, std::uintptr_t fp, std::uintptr_t low,
                   std::uintptr_t high) {
  trap.frame_count = 0;
  while (trap.frame_count < kMaxTrapFrames && is_generated_code(pc)) {
    trap.frames[trap.frame_count++] = pc;
    if (fp % 8 != 0 || fp < low || fp >= high || high - fp < 2 * sizeof(std::uintptr_t)) return;
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
    const std::uintptr_t next = frame[0];
    pc = frame[1];
    if (next <= fp) {
      if (is_generated_code(pc) && trap.frame_count < kMaxTrapFrames) trap.frames[trap.frame_count++] = pc;
      return;
    }
    low = fp;
    fp = next;
  }
}

void handle_signal(int signal, siginfo_t* info, void* raw_context) {
  auto* uc = static_cast<ucontext_t*>(raw_context);
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  ActiveCall* call = t_active;
  if (call == nullptr || !is_generated_code(pc)) {
    forward(signal, info, raw_context);
    return;
  }
  const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
  call->code = classify(signal, info, pc, sp);
  record_frames(*call->trap, pc, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]), sp,
                call->frames_end);
  siglongjmp(call->jump, 1);
}

void install_handlers() {
  std::call_once(g_handlers_installed, [] {
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
      struct sigaction action{};
      action.sa_sigaction = handle_signal;
      // The handler leaves by siglongjmp, never by returning, so the kernel
      // never restores the mask it set on entry; and call_guest saves no
      // mask (sigsetjmp(.., 0)), since saving it would add a system call to
      // every guest call. SA_NODEFER keeps the signal unblocked while
      // the handler runs, so the thread's mask after the jump is what it was
      // before the trap, and the next trap on the thread is delivered rather
      // than killing the process as a blocked synchronous signal does.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      if (sigaction(signal, &action, &g_previous[signal]) != 0)
        panic("cannot install the engine's trap handlers");
    }
  });
}

__attribute__((tls_model("initial-exec"))) thread_local bool t_prepared = false;

void prepare_thread() {
  if (t_prepared) return;
  t_prepared = true;
  // Without /proc (a chrooted process) the main thread's bounds are unknown;
  // the configured maximum alone limits the stack then.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* address = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attr, &address, &size);
    pthread_attr_destroy(&attr);
    t_stack_low = reinterpret_cast<std::uintptr_t>(address);
    t_stack_high = t_stack_low + size;
  }
  // The handlers run on an alternate stack, so that a fault with the stack
  // used up can still be handled.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
    void* alt = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (alt == MAP_FAILED) panic("cannot map the signal stack");
    stack_t stack{};
    stack.ss_sp = alt;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) panic("cannot install the signal stack");
    t_alt_stack.alt_stack = alt;
  }
}

std::uintptr_t stack_limit_below(std::uintptr_t sp, std::uint64_t max_stack) {
  std::uintptr_t limit = sp > max_stack ? sp - max_stack : 0;
  if (t_stack_low != 0) limit = std::max(limit, t_stack_low + kStackMargin);
  return limit;
}

// The frame of this function stays below the caller's; its own address is a
// close enough stack pointer for the limit.
__attribute__((noinline)) std::uintptr_t current_stack_pointer() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

}  // namespace

const char* trap_code_text(TrapCode code) {
  switch (code) {
#define KEX_TRAP(Code, Kind, value, text) \
  case TrapCode::Code:                    \
    return text;
#include "platform/engine/traps.def"
  }
  return "unknown trap";
}

std::optional<TrapCode> decode_trap_code(std::uint8_t byte) {
  switch (byte) {
#define KEX_TRAP(Code, Kind, value, text) \
  case value:                             \
    return TrapCode::Code;
#include "platform/engine/traps.def"
    default:
      return std::nullopt;
  }
}

const void* code_owner(std::uintptr_t pc) {
  for (const CodeRange& r : g_code_ranges) {
    const std::uintptr_t start = r.start.load(std::memory_order_acquire);
    if (start != 0 && pc >= start && pc < r.end.load(std::memory_order_acquire))
      return r.owner.load(std::memory_order_acquire);
  }
  return nullptr;
}

bool register_code(const void* start, std::size_t size, const void* owner) {
  std::lock_guard lock(g_code_ranges_lock);
  for (CodeRange& r : g_code_ranges) {
    if (r.start.load(std::memory_order_relaxed) != 0) continue;
    r.owner.store(owner, std::memory_order_release);
    r.end.store(reinterpret_cast<std::uintptr_t>(start) + size, std::memory_order_release);
    r.start.store(reinterpret_cast<std::uintptr_t>(start), std::memory_order_release);
    return true;
  }
  return false;
}

void unregister_code(const void* start) {
  std::lock_guard lock(g_code_ranges_lock);
  for (CodeRange& r : g_code_ranges) {
    if (r.start.load(std::memory_order_relaxed) == reinterpret_cast<std::uintptr_t>(start)) {
      r.start.store(0, std::memory_order_release);
      r.end.store(0, std::memory_order_release);
      return;
    }
  }
}

bool in_guest_frames() { return t_active != nullptr && !t_active->in_host; }

GuestTrap* current_guest_trap() { return t_active == nullptr ? nullptr : t_active->trap; }

HostCodeScope::HostCodeScope() {
  if (t_active == nullptr) return;
  was_in_host_ = t_active->in_host;
  t_active->in_host = true;
}

HostCodeScope::~HostCodeScope() {
  if (t_active != nullptr) t_active->in_host = was_in_host_;
}

// Generated code carries no type signature before its entry for the
// sanitizer's indirect-call check to read (at the start of a mapping there
// is not even a readable byte), so that check stays out of this call.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
bool call_guest(EntryTrampoline trampoline, VmContext* context, void* code, std::uint64_t* values,
                std::uintptr_t* stack_limit, std::uint64_t max_stack, GuestTrap& trap) {
  install_handlers();
  prepare_thread();
  ActiveCall call;
  call.trap = &trap;
  call.previous = t_active;
  call.code = TrapCode::Unreachable;
  call.frames_end = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  call.in_host = false;
  // Nested calls (a host function calling back into the guest, maybe of
  // another store) share the budget of the outermost one.
  call.stack_limit = call.previous == nullptr ? stack_limit_below(current_stack_pointer(), max_stack)
                                              : call.previous->stack_limit;
  *stack_limit = call.stack_limit;
  // Only `call` (in memory) is read after a jump back here.
  if (sigsetjmp(call.jump, 0) == 0) {
    t_active = &call;
    trampoline(context, code, values);
    t_active = call.previous;
    return true;
  }
  ActiveCall* volatile self = &call;
  t_active = self->previous;
  trap.code = self->code;
  return false;
}

void raise_trap_from_helper(TrapCode code, const void* helper_frame) {
  ActiveCall* call = t_active;
  if (call == nullptr) panic("a trap outside a guest call");
  const auto fp = reinterpret_cast<std::uintptr_t>(helper_frame);
  const auto* frame = reinterpret_cast<const std::uintptr_t*>(helper_frame);
  record_frames(*call->trap, frame[1], frame[0], fp, call->frames_end);
  call->code = code;
  siglongjmp(call->jump, 1);
}

}  // namespace kex::engine::internal

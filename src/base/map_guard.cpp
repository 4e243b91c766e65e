#include "base/map_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace nyvalo::base {

namespace {

// One guarded mapping. `begin` is 0 for a free slot; a slot is claimed by a compare-exchange on
// `claimed`, so the fault handler reads the slots without a lock.
struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> cut{nullptr};
  std::atomic<const char*> name{nullptr};
};

// The names of the last cuts, by cut count modulo kNamedCuts; written by the fault handler, which
// copies without allocating (a name longer than kNameBytes - 1 is cut off).
constexpr size_t kNamedCuts = 16;
constexpr size_t kNameBytes = 4096;
char cut_names[kNamedCuts][kNameBytes];

constexpr size_t kSlots = size_t{1} << 16;
std::array<Slot, kSlots> slots;
std::atomic<size_t> next_free{0};
std::atomic<uint64_t> cuts{0};
struct sigaction previous;
std::once_flag installed;
uintptr_t page_bytes = 4096;  // read at install: the handler calls nothing it need not

// The previous handler's way with a fault that is not in a guarded mapping: its function, or its
// default action (the handler is put back and the fault repeats when the handler returns).
void pass_on(int signal, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  ::sigaction(SIGBUS, &previous, nullptr);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Slot& slot : slots) {
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= slot.end.load(std::memory_order_acquire)) continue;
    const uintptr_t from = at & ~(page_bytes - 1);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    // Zero pages from the faulting one to the mapping's end; the read is retried on them.
    void* zeros = ::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    if (zeros == MAP_FAILED) break;
    if (std::atomic<bool>* cut = slot.cut.load(std::memory_order_acquire)) cut->store(true, std::memory_order_release);
    const uint64_t count = cuts.load(std::memory_order_acquire);
    char* into = cut_names[count % kNamedCuts];
    const char* name = slot.name.load(std::memory_order_acquire);
    size_t n = 0;
    for (; name != nullptr && name[n] != '\0' && n + 1 < kNameBytes; ++n) into[n] = name[n];
    into[n] = '\0';
    cuts.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  pass_on(signal, info, context);
}

void install() {
  page_bytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action{};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

int guard_mapping(const void* address, size_t length, const char* name, std::atomic<bool>* cut) {
  if (address == nullptr || length == 0) return -1;
  std::call_once(installed, install);
  const size_t start = next_free.load(std::memory_order_relaxed);
  for (size_t k = 0; k < kSlots; ++k) {
    Slot& slot = slots[(start + k) % kSlots];
    bool free = false;
    if (!slot.claimed.compare_exchange_strong(free, true, std::memory_order_acq_rel)) continue;
    slot.cut.store(cut, std::memory_order_release);
    slot.name.store(name, std::memory_order_release);
    slot.end.store(reinterpret_cast<uintptr_t>(address) + length, std::memory_order_release);
    slot.begin.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
    next_free.store((start + k + 1) % kSlots, std::memory_order_relaxed);
    return static_cast<int>((start + k) % kSlots);
  }
  return -1;
}

void unguard_mapping(int index) {
  if (index < 0 || static_cast<size_t>(index) >= kSlots) return;
  Slot& slot = slots[static_cast<size_t>(index)];
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.cut.store(nullptr, std::memory_order_release);
  slot.name.store(nullptr, std::memory_order_release);
  slot.claimed.store(false, std::memory_order_release);
}

uint64_t mapping_cuts() { return cuts.load(std::memory_order_acquire); }

std::vector<std::string> files_cut_since(uint64_t before) {
  const uint64_t now = mapping_cuts();
  std::vector<std::string> names;
  for (uint64_t n = now - std::min<uint64_t>(now - before, kNamedCuts); n < now; ++n) {
    std::string name(cut_names[n % kNamedCuts]);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Failure cut_short_failure(uint64_t before) {
  std::string message;
  for (const std::string& name : files_cut_since(before)) {
    if (!message.empty()) message += "; ";
    message += name + ": " + kCutShortText;
  }
  if (message.empty()) message = "a mapped file was cut short while it was read";
  return Failure(std::move(message));
}

}  // namespace nyvalo::base

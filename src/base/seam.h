// The one mechanism for replaceable dependencies. A seam is a process-wide variable
// that holds a dependency (an operation, a store, a client); start-up installs the real
// value once and tests replace it for one scope with Override, which puts the previous
// value back when the scope ends. app/seams.h lists every seam of the agent.
#pragma once

#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quelta::seams {

// A seam read by several threads while it may be replaced: every access takes a lock.
template <class T>
class Shared {
 public:
  using value_type = T;
  Shared() = default;
  explicit Shared(T value) : value_(std::move(value)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Installs `value` and answers the one it replaces.
  T exchange(T value) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// How Override reads and replaces a slot: a plain variable by assignment; a slot that
// guards itself (Shared, the logger's sink, an atomic) through its own exchange().
template <class Slot>
struct SlotAccess {
  using value_type = Slot;
  static Slot exchange(Slot& slot, Slot value) { return std::exchange(slot, std::move(value)); }
};
template <class Slot>
  requires requires { typename Slot::value_type; } &&
           requires(Slot& s, typename Slot::value_type v) { { s.exchange(std::move(v)) }; }
struct SlotAccess<Slot> {
  using value_type = typename Slot::value_type;
  static value_type exchange(Slot& slot, value_type value) { return slot.exchange(std::move(value)); }
};

// Replaces a seam for the life of the object and restores the value it found. Overrides
// of one seam nest; the inner one must end first (scopes guarantee it).
//   seams::Override guard(seams::listPrinters, fake);
template <class Slot>
class [[nodiscard]] Override {
 public:
  using value_type = typename SlotAccess<Slot>::value_type;

  Override(Slot& slot, value_type value)
      : slot_(slot), saved_(SlotAccess<Slot>::exchange(slot, std::move(value))) {}
  ~Override() { SlotAccess<Slot>::exchange(slot_, std::move(saved_)); }
  Override(const Override&) = delete;
  Override& operator=(const Override&) = delete;

  // The value that was installed before this override (and comes back after it).
  const value_type& previous() const { return saved_; }

 private:
  Slot& slot_;
  value_type saved_;
};

template <class Slot, class V>
Override(Slot&, V&&) -> Override<Slot>;

}  // namespace quelta::seams

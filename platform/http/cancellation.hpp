// The cancellation of one request: set by the server layer when the client
// goes away (an HTTP/1 connection closed, an HTTP/2 stream reset), watched by
// whoever waits on the request's behalf (the wait for an upstream connection,
// the exchange, the answer body, a tunnel). Each watcher holds a Watch for as
// long as its action may run; watches may overlap, so no watcher depends on
// the order in which the others come and go. Lives on the request's loop
// thread only: no locking.
#pragma once

#include <functional>
#include <utility>

namespace platform::http {

class Cancellation {
 public:
  // One registered action, withdrawn when the Watch ends. Constructed in
  // place (it links itself into the cancellation's list, which costs no
  // allocation), so it neither moves nor copies.
  class Watch {
   public:
    // Runs action once when cancel is cancelled (at once if it already
    // was). A null cancel watches nothing.
    Watch(Cancellation* cancel, std::function<void()> action) {
      if (!cancel) return;
      if (cancel->cancelled_) {
        if (action) action();
        return;
      }
      owner_ = cancel;
      action_ = std::move(action);
      prev_ = cancel->last_;
      if (prev_)
        prev_->next_ = this;
      else
        cancel->first_ = this;
      cancel->last_ = this;
    }
    ~Watch() { Reset(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Withdraws the action now.
    void Reset() {
      if (!owner_) return;
      (prev_ ? prev_->next_ : owner_->first_) = next_;
      (next_ ? next_->prev_ : owner_->last_) = prev_;
      owner_ = nullptr;
      prev_ = next_ = nullptr;
    }

   private:
    friend class Cancellation;
    Cancellation* owner_ = nullptr;
    Watch* prev_ = nullptr;
    Watch* next_ = nullptr;
    std::function<void()> action_;
  };

  Cancellation() = default;
  // Watches outlive their cancellation only by mistake; those left are
  // detached so that their end touches nothing.
  ~Cancellation() {
    while (first_) first_->Reset();
  }
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool Cancelled() const { return cancelled_; }

  [[nodiscard]] Watch OnCancel(std::function<void()> action) {
    return Watch(this, std::move(action));
  }

  // Runs every registered action once, oldest first. An action may end
  // other watches or start new ones (which run at once).
  void Cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    while (Watch* watch = first_) {
      auto action = std::move(watch->action_);
      watch->Reset();
      if (action) action();
    }
  }

 private:
  bool cancelled_ = false;
  Watch* first_ = nullptr;
  Watch* last_ = nullptr;
};

}  // namespace platform::http

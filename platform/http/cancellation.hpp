// The cancellation of one request: set by the server layer when the client
// goes away (an HTTP/1 connection closed, an HTTP/2 stream reset), watched by
// whoever waits on the request's behalf (the upstream call). Lives on the
// request's loop thread only: no locking.
#pragma once

#include <functional>
#include <utility>

namespace platform::http {

class Cancellation {
 public:
  bool Cancelled() const { return cancelled_; }

  // Runs the action once when the request is cancelled (at once if it
  // already was). One action at a time; a new one replaces the old.
  void OnCancel(std::function<void()> action) {
    if (cancelled_) {
      if (action) action();
      return;
    }
    action_ = std::move(action);
  }
  void Clear() { action_ = nullptr; }

  void Cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    if (auto action = std::exchange(action_, nullptr)) action();
  }

 private:
  bool cancelled_ = false;
  std::function<void()> action_;
};

}  // namespace platform::http

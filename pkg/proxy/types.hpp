// The proxy module's record: a request handler around one forwarding engine.
// Built once per gate by New and only read afterwards, so its Serve runs on
// many request tasks at once.
#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "platform/revproxy/engine.hpp"

namespace pkg::proxy {

class ReverseProxy : public platform::http::Handler {
 public:
  explicit ReverseProxy(std::shared_ptr<platform::revproxy::Engine> engine)
      : engine_(std::move(engine)) {}

  // The engine's task itself, not one awaiting it: a frame less per request.
  platform::task::Task<void> Serve(platform::http::ResponseWriter& w,
                                   platform::http::Request& r) override {
    return engine_->Serve(w, r);
  }

  const platform::revproxy::Engine& engine() const { return *engine_; }

 private:
  // The forwarding engine configured for this handler; its only setting is
  // the director.
  std::shared_ptr<platform::revproxy::Engine> engine_;
};

}  // namespace pkg::proxy

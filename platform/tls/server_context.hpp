// The TLS settings every connection of one server shares: TLS 1.2 and 1.3
// only, one certificate chain for every server name, no client certificate,
// ALPN "h2" then "http/1.1". Built once when the server starts serving, then
// only read, from any loop thread; every stream made from it holds its own
// reference to the library context, so streams may outlive this object.
#pragma once

#include <memory>
#include <string>

#include "platform/tls/key_pair.hpp"

namespace platform::tls {

class ServerContext {
 public:
  // Null with error set when the library refuses the pair (for instance a
  // key below its security level).
  static std::shared_ptr<ServerContext> New(const KeyPair& pair, std::string& error);

  ServerContext(const ServerContext&) = delete;
  ServerContext& operator=(const ServerContext&) = delete;
  ~ServerContext();

  // The library's own context object; only the stream factory uses it.
  void* Native() const { return native_; }

 private:
  ServerContext() = default;
  void* native_ = nullptr;
};

}  // namespace platform::tls

// A Stream over a TLS session on a non-blocking TCP socket: the library reads
// and writes the socket itself, so bodies are encrypted straight from and
// decrypted straight into the caller's buffers. Owned by the task that serves
// the connection; used only on its socket's loop thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "platform/io/stream.hpp"
#include "platform/tls/server_context.hpp"

namespace platform::tls {

using io::ErrorCode;
using task::Task;

class TlsStream : public io::Stream {
 public:
  // Runs the server side of the handshake, with no time limit. On failure
  // returns false with error set to the reason ("EOF" when the client left
  // before finishing); the stream is then only good for WriteRaw and Close.
  virtual Task<bool> Handshake(std::string& error) = 0;

  // The protocol ALPN chose ("h2", "http/1.1"), empty when the client sent no
  // ALPN list.
  virtual std::string_view Alpn() const = 0;

  // Up to the first five bytes the client sent, kept to recognise plain HTTP
  // sent to a TLS port.
  virtual std::string_view FirstBytes() const = 0;

  // Writes bytes to the socket as they are, outside TLS.
  virtual Task<void> WriteRaw(std::string_view bytes, ErrorCode& ec) = 0;
};

// Null only when the library cannot allocate a session.
std::unique_ptr<TlsStream> NewServerStream(const ServerContext& context,
                                           boost::asio::ip::tcp::socket socket);

// The raw answer to plain HTTP on a TLS port.
inline constexpr std::string_view kPlainHttpAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace platform::tls

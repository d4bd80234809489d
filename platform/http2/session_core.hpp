// The protocol core of one HTTP/2 server connection (SessionCore). It does
// no I/O: the driver (ServeSession) feeds it the client's bytes and drains
// the bytes to send, and the core turns them into exchanges, one per request
// stream, each served by a task of its own on the connection's executor.
// Shared by the driver and by every stream task (so that a handler still
// running after the connection ends finds a core that answers "gone");
// touched only on the connection's loop thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/http/handler.hpp"

namespace platform::http2 {

using io::ErrorCode;
using task::Task;

class Exchange;

// Bounds of one connection; the defaults are what the server advertises.
struct Limits {
  std::uint32_t maxConcurrentStreams = 100;
  // The initial stream window, and so the most request body one stream can
  // hold while its handler does not read.
  std::uint32_t streamWindow = 65535;
  // The connection window: request bodies are counted off it as they arrive,
  // so one slow reader never holds the connection's window.
  std::uint32_t connectionWindow = 1 << 20;
  // The answer bytes a stream queues before Write waits for the client.
  std::size_t answerBuffer = 64 * 1024;
  // The decoded header list of a request, as HTTP/1 bounds its header block.
  std::uint32_t maxHeaderListSize = 1 << 20;
  // Empty DATA frames that do not end their stream, in a row, before the
  // connection is ended as a flood.
  std::uint32_t maxEmptyDataFrames = 100;
  // How long a session stays quiet before its frame buffer pages go back
  // (checked by one sweep per loop, so up to twice this).
  std::chrono::milliseconds quietRelease{1000};
  // How long the connection may have no open stream before it is ended with
  // GOAWAY NO_ERROR; zero is for ever. Kept by the driver.
  std::chrono::milliseconds idleTimeout{0};
};

class SessionCore {
 public:
  virtual ~SessionCore() = default;

  // --- Driver side ---
  // Processes bytes from the client. False when the connection must end at
  // once (a flood, a bad preface, an internal failure). The protocol
  // session, and the server's SETTINGS, come with the first bytes: a
  // connection that never speaks costs no session.
  virtual bool Feed(std::span<const char> bytes) = 0;
  // Appends frames to send to out until it holds at least limit bytes or
  // nothing is left; a frame is never split, so out may pass limit by one.
  virtual void Drain(std::string& out, std::size_t limit) = 0;
  virtual bool WantRead() const = 0;
  virtual bool WantWrite() const = 0;
  // No stream is open: the connection's buffers can go.
  virtual bool Idle() const = 0;
  // The connection is quiet (no stream open, nothing to send, the reader
  // waiting): session buffers whose contents are not needed until the next
  // byte in or out give their pages back.
  virtual void Quiet() = 0;
  // Called when there is something new to drain (from the core or a stream
  // task), and when the last open stream has closed; the driver then wakes
  // its writer.
  virtual void OnOutput(std::function<void()> wake) = 0;
  // The connection is gone: every exchange is cancelled, the session freed.
  virtual void End() = 0;
  // Ends the connection politely (GOAWAY NO_ERROR) if no stream is open;
  // the driver's writer sends it, then the core wants nothing more. False
  // when nothing was sent (the client never spoke: just close).
  virtual bool GoAwayIfIdle() = 0;

  // --- Exchange side ---
  virtual void SubmitInformational(Exchange& exchange, int status) = 0;
  virtual void SubmitFinal(Exchange& exchange) = 0;
  virtual void ResumeData(Exchange& exchange) = 0;
  virtual void ConsumeStream(std::int32_t streamId, std::size_t bytes) = 0;
  virtual void ResetStream(std::int32_t streamId, std::uint32_t errorCode) = 0;
};

}  // namespace platform::http2

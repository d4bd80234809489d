// The bytes of one write to the client: frames the protocol core serialised
// (copied, small: heads, control frames, short DATA) interleaved with answer
// bytes that are sent from where the handler holds them (large DATA
// payloads, never copied). Direct pieces stay valid until the write that
// carries them is done; the core learns that through Written. Owned by the
// session's writer; one loop thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace platform::http2 {

class OutputBatch {
 public:
  std::size_t size() const { return copied_.size() + directBytes_; }
  bool empty() const { return size() == 0; }

  void AppendCopy(std::span<const char> bytes) { copied_.append(bytes.data(), bytes.size()); }
  void AppendDirect(std::span<const char> bytes) {
    if (bytes.empty()) return;
    direct_.push_back(Direct{copied_.size(), bytes});
    directBytes_ += bytes.size();
  }

  // The batch in order, as buffers for one gathered write; valid until the
  // batch changes.
  std::span<const boost::asio::const_buffer> Buffers() {
    buffers_.clear();
    std::size_t at = 0;
    for (const Direct& d : direct_) {
      if (d.after > at) buffers_.emplace_back(copied_.data() + at, d.after - at);
      buffers_.emplace_back(d.bytes.data(), d.bytes.size());
      at = d.after;
    }
    if (copied_.size() > at) buffers_.emplace_back(copied_.data() + at, copied_.size() - at);
    return buffers_;
  }

  // Everything in one string (for drives that want plain bytes).
  void Flatten(std::string& out) const {
    std::size_t at = 0;
    for (const Direct& d : direct_) {
      out.append(copied_, at, d.after - at);
      out.append(d.bytes.data(), d.bytes.size());
      at = d.after;
    }
    out.append(copied_, at);
  }

  void Clear() {
    copied_.clear();
    direct_.clear();
    buffers_.clear();
    directBytes_ = 0;
  }

 private:
  struct Direct {
    std::size_t after;  // copied bytes that come before it
    std::span<const char> bytes;
  };

  std::string copied_;
  std::vector<Direct> direct_;
  std::vector<boost::asio::const_buffer> buffers_;
  std::size_t directBytes_ = 0;
};

}  // namespace platform::http2

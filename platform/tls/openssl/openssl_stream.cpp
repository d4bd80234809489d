#include "platform/tls/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "platform/io/draining_receive.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/memory/shelf_sweep.hpp"
#include "platform/tls/accepted_socket.hpp"
#include "platform/tls/key_pair.hpp"
#include "platform/tls/spare_blocks.hpp"

namespace platform::tls {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Gathering and batching serve only busier writes: a loop quiet for a whole
// sweep keeps none of their blocks, and a burst shelves them again.
std::size_t trimSpareBlocks() noexcept {
  return TrimSpares<RecordBlock>(0) + TrimSpares<SendBatchBlock>(0);
}

[[maybe_unused]] const bool spareBlocksSwept = (memory::AddSweepTrim(trimSpareBlocks), true);

// Library failures on an established session, as error codes whose message
// is the library's own reason.
class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int reason) const override {
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason));
    return text ? text : "tls error " + std::to_string(reason);
  }
};

const boost::system::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

// The session's transport: the socket, driven by our own BIO so the first
// bytes of the connection can be kept and EOF told apart from errors.
BIO_METHOD* socketMethod();

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(SSL* ssl, tcp::socket socket) : socket_(std::move(socket)), ssl_(ssl) {
    remote_ = PrepareAcceptedSocket(socket_);
  }
  ~OpenSslStream() override { SSL_free(ssl_); }

  Task<bool> Handshake(std::string& error) override;
  std::string_view Alpn() const override;
  std::string_view FirstBytes() const override { return {first_, firstLen_}; }
  Task<void> WriteRaw(std::string_view bytes, ErrorCode& ec) override;

  Task<std::size_t> ReadSome(std::span<char> into, ErrorCode& ec) override;
  Task<void> Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) override;
  using Stream::Write;
  Task<void> WaitReadable(ErrorCode& ec) override;
  bool PeerClosed() override;
  void Idle() override { SSL_free_buffers(ssl_); }
  tcp::socket* ReadableSocket() override {
    return usable_ && !SSL_has_pending(ssl_) ? &socket_ : nullptr;
  }
  void Close() override;
  const std::string& RemoteAddress() const override { return remote_; }
  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  // BIO callbacks.
  int bioRead(BIO* bio, char* into, std::size_t len, std::size_t* got);
  int bioWrite(BIO* bio, const char* from, std::size_t len, std::size_t* put);

 private:
  // What the library asked to wait for. The wait is awaited right in each
  // operation, not in a helper coroutine: an idle connection sits in one
  // such wait, and a nested frame would be held for as long.
  static tcp::socket::wait_type waitType(int sslError) {
    return sslError == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
  }
  // The error code of a failed read or write call.
  ErrorCode failure(int sslError);
  // Takes in how a wait for bytes ended: false when it failed (ec says
  // why); an end or a socket error is kept for the library to read next.
  bool woke(ErrorCode& ec);
  // Copies the next record's bytes of a write, from pieces[at] on, into
  // gathered_ (moving at and offset past them); returns their count.
  std::size_t gather(std::span<const asio::const_buffer> pieces, std::size_t& at,
                     std::size_t& offset);

  tcp::socket socket_;
  SSL* ssl_;
  std::string remote_;
  int ioErrno_ = 0;              // errno of the last failed socket call
  int readErrno_ = 0;            // errno of a failed wait for bytes, which the library meets next
  bool sawEof_ = false;          // the client ended its side of the TCP connection
  RecordBlock gathered_;         // one record's plaintext gathered from short pieces
  SendBatchBlock staged_;        // sealed records of the write in progress
  std::size_t stagedStart_ = 0;  // staged_[stagedStart_, stagedEnd_) not sent yet
  std::size_t stagedEnd_ = 0;
  bool more_ = false;    // more records of the same write follow the one being sealed
  bool usable_ = false;  // handshake done and no fatal error since
  bool readsSocket_ =
      false;           // the library may read the socket although it seems quiet (PeerClosed)
  char waitByte_ = 0;  // what the wait for bytes peeks at
  unsigned char firstLen_ = 0;
  char first_[5];
};

int OpenSslStream::bioRead(BIO* bio, char* into, std::size_t len, std::size_t* got) {
  BIO_clear_retry_flags(bio);
  *got = 0;
  if (sawEof_) return 0;
  if (readErrno_ != 0) {
    ioErrno_ = readErrno_;
    return 0;
  }
  ErrorCode ec;
  std::size_t n =
      io::ReceiveDrainingNow(socket_, asio::buffer(into, len), ec, {.evenIfQuiet = readsSocket_});
  if (!ec) {
    if (firstLen_ < sizeof first_) {
      std::size_t keep = std::min<std::size_t>(sizeof first_ - firstLen_, n);
      std::memcpy(first_ + firstLen_, into, keep);
      firstLen_ = static_cast<unsigned char>(firstLen_ + keep);
    }
    *got = n;
    return 1;
  }
  if (ec == asio::error::eof) {
    sawEof_ = true;
    return 0;
  }
  if (ec == asio::error::would_block) {
    BIO_set_retry_read(bio);
    return 0;
  }
  ioErrno_ = ec.value();
  return 0;
}

bool OpenSslStream::woke(ErrorCode& ec) {
  if (!ec) return true;
  if (ec == asio::error::eof) {
    sawEof_ = true;
  } else if (ec == asio::error::operation_aborted ||
             ec.category() != boost::system::system_category()) {
    return false;
  } else {
    readErrno_ = ec.value();
  }
  ec.clear();
  return true;
}

int OpenSslStream::bioWrite(BIO* bio, const char* from, std::size_t len, std::size_t* put) {
  BIO_clear_retry_flags(bio);
  *put = 0;
  if (more_ && stagedStart_ == 0 && stagedEnd_ + len <= kSendBatch) {
    if (!staged_) staged_ = TakeBlock<SendBatchBlock>();
    std::memcpy(staged_.get() + stagedEnd_, from, len);
    stagedEnd_ += len;
    *put = len;
    return 1;
  }
  std::size_t staged = stagedEnd_ - stagedStart_;
  iovec iov[2];
  int count = 0;
  if (staged > 0) iov[count++] = {staged_.get() + stagedStart_, staged};
  iov[count++] = {const_cast<char*>(from), len};
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = static_cast<std::size_t>(count);
  // MSG_MORE lets the kernel put a response head and its body in one segment
  // although each goes out as its own record.
  int flags = MSG_NOSIGNAL | (more_ ? MSG_MORE : 0);
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
      return 0;
    }
    ioErrno_ = errno;
    return 0;
  }
  auto sent = static_cast<std::size_t>(n);
  if (sent < staged) {
    // The library's record waits (it is told to try again) until the staged
    // bytes before it are gone.
    stagedStart_ += sent;
    BIO_set_retry_write(bio);
    return 0;
  }
  stagedStart_ = stagedEnd_ = 0;
  *put = sent - staged;
  return 1;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // The library asks to flush after each flight; writes go straight to the
  // socket, so there is nothing to do.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioReadCallback(BIO* bio, char* into, std::size_t len, std::size_t* got) {
  return static_cast<OpenSslStream*>(BIO_get_data(bio))->bioRead(bio, into, len, got);
}

int bioWriteCallback(BIO* bio, const char* from, std::size_t len, std::size_t* put) {
  return static_cast<OpenSslStream*>(BIO_get_data(bio))->bioWrite(bio, from, len, put);
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gate socket");
    BIO_meth_set_read_ex(m, bioReadCallback);
    BIO_meth_set_write_ex(m, bioWriteCallback);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string reasonText(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isUnexpectedEof(unsigned long code) {
  return ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

Task<bool> OpenSslStream::Handshake(std::string& error) {
  io::PrepareDrainingReads(socket_);
  SSL_set_accept_state(ssl_);
  while (true) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      usable_ = true;
      co_return true;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      ErrorCode ec;
      co_await socket_.async_receive(asio::buffer(&waitByte_, 1), asio::socket_base::message_peek,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (woke(ec)) continue;
      error = ec.message();
      co_return false;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      ErrorCode ec;
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      error = ec.message();
      co_return false;
    }
    unsigned long code = ERR_peek_error();
    ERR_clear_error();
    if (e == SSL_ERROR_SSL && code && !isUnexpectedEof(code)) {
      error = reasonText(code);
    } else if (ioErrno_ != 0) {
      error = SystemReason(ioErrno_);
    } else {
      error = "EOF";
    }
    co_return false;
  }
}

std::string_view OpenSslStream::Alpn() const {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  return {reinterpret_cast<const char*>(data), len};
}

Task<void> OpenSslStream::WriteRaw(std::string_view bytes, ErrorCode& ec) {
  ec.clear();
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

ErrorCode OpenSslStream::failure(int sslError) {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  usable_ = false;
  if (sslError == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (sslError == SSL_ERROR_SSL && code && !isUnexpectedEof(code))
    return ErrorCode(ERR_GET_REASON(code), tlsCategory());
  if (ioErrno_ != 0) return ErrorCode(ioErrno_, boost::system::system_category());
  // Most clients end with a plain TCP close and no close_notify: an orderly end.
  return asio::error::eof;
}

Task<std::size_t> OpenSslStream::ReadSome(std::span<char> into, ErrorCode& ec) {
  ec.clear();
  while (true) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    if (r == 1) co_return n;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
      // The wait is a peek at one byte: the reactor queues it without a
      // system call when the last read drained the socket, where a wait for
      // readability would change the socket's epoll events each time.
      co_await socket_.async_receive(asio::buffer(&waitByte_, 1), asio::socket_base::message_peek,
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (woke(ec)) continue;
      co_return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) continue;
      co_return 0;
    }
    ec = failure(e);
    co_return 0;
  }
}

// A gathered write is sealed in full records across its pieces, so that
// short pieces (an HTTP/1 head, a chunk's size line, a frame head) share a
// record with the bytes around them instead of each costing one of their
// own. A record inside one piece is sealed straight from it; only a record
// that spans pieces is gathered, a copy of at most one record. The sends
// stay in this one coroutine: a nested one per call would cost a frame per
// write.
Task<void> OpenSslStream::Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) {
  ec.clear();
  std::size_t left = 0;
  for (const auto& piece : pieces) left += piece.size();
  std::size_t at = 0;
  std::size_t offset = 0;
  while (left > 0 && !ec) {
    while (pieces[at].size() == offset) {
      ++at;
      offset = 0;
    }
    const char* from = static_cast<const char*>(pieces[at].data()) + offset;
    std::size_t rest = pieces[at].size() - offset;
    std::size_t len;
    if (rest == left || rest >= kRecordPlaintext) {
      // The last bytes of the write, or whole records of one piece; what is
      // left of the piece after them joins the pieces that follow.
      len = rest == left ? rest : rest - rest % kRecordPlaintext;
      offset += len;
    } else {
      len = gather(pieces, at, offset);
      from = gathered_.get();
    }
    left -= len;
    while (len > 0) {
      // One record per call, so that each knows whether more of the write
      // follows it: every record but the last is staged, or goes to the
      // kernel marked as having more to follow, so the records of one write
      // leave as one transmission.
      std::size_t chunk = std::min(len, kRecordPlaintext);
      more_ = left > 0 || len > chunk;
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_write_ex(ssl_, from, chunk, &n);
      if (r == 1) {
        from += n;
        len -= n;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Resumed by the same call with the same arguments.
        if (stagedStart_ == stagedEnd_) staged_.reset();
        co_await socket_.async_wait(waitType(e), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
        break;
      }
      ec = failure(e);
      if (ec == asio::error::eof) ec = asio::error::broken_pipe;
      break;
    }
  }
  more_ = false;
  // Staged records leave with the write's last one; after a failure they
  // never will.
  stagedStart_ = stagedEnd_ = 0;
  staged_.reset();
  gathered_.reset();
}

std::size_t OpenSslStream::gather(std::span<const asio::const_buffer> pieces, std::size_t& at,
                                  std::size_t& offset) {
  if (!gathered_) gathered_ = TakeBlock<RecordBlock>();
  return GatherRecord(gathered_.get(), pieces, at, offset);
}

Task<void> OpenSslStream::WaitReadable(ErrorCode& ec) {
  ec.clear();
  if (SSL_has_pending(ssl_)) co_return;
  co_await socket_.async_wait(tcp::socket::wait_read,
                              memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ec)));
}

bool OpenSslStream::PeerClosed() {
  if (SSL_has_pending(ssl_)) return false;
  if (sawEof_ || !socket_.is_open()) return true;
  if (io::SocketPeerClosed(socket_.native_handle())) return true;
  if (!usable_) return false;
  // Bytes are waiting, and a client that leaves politely sends close_notify
  // before its FIN. Let the library look without blocking; what it reads
  // stays buffered for the next ReadSome, which checks the buffer before it
  // waits on the socket.
  ERR_clear_error();
  char byte;
  readsSocket_ = true;
  int r = SSL_peek(ssl_, &byte, 1);
  readsSocket_ = false;
  if (r > 0) return false;
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return sawEof_;
  return true;
}

void OpenSslStream::Close() {
  if (!socket_.is_open()) return;
  if (usable_) {
    // One close_notify, never waited for: the socket closes right after.
    // Closed inside a write, the alert goes now, not into the write's batch.
    more_ = false;
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    usable_ = false;
  }
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace

std::unique_ptr<TlsStream> NewServerStream(const ServerContext& context, tcp::socket socket) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context.Native()));
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  auto stream = std::make_unique<OpenSslStream>(ssl, std::move(socket));
  BIO_set_data(bio, stream.get());
  SSL_set_bio(ssl, bio, bio);
  return stream;
}

}  // namespace platform::tls

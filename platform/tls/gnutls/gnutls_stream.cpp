#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/io/draining_receive.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/memory/shelf_sweep.hpp"
#include "platform/tls/accepted_socket.hpp"
#include "platform/tls/gnutls/gnutls_context.hpp"
#include "platform/tls/key_pair.hpp"
#include "platform/tls/spare_blocks.hpp"
#include "platform/tls/tls_stream.hpp"

namespace platform::tls {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// ALPN protocols in order of preference; the server's order wins.
const gnutls_datum_t kAlpn[] = {
    {reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2},
    {reinterpret_cast<unsigned char*>(const_cast<char*>("http/1.1")), 8},
};

constexpr unsigned char kHandshakeRecord = 0x16;

// The library asks for a record's header and then its body, each as one
// socket read. Reading ahead takes both, and what follows, in one call; one
// full record (16 KiB of plaintext and its overhead) fits. The library reads
// only from this buffer: the socket is read into it through the reactor,
// which performs the read when the socket is readable and, after a read
// that drained it, waits for the next one without trying first.
constexpr std::size_t kReadAhead = 17 * 1024;
using ReadAheadBlock = Block<kReadAhead, 8>;

// A loop quiet for a whole sweep keeps none of its spare blocks: the next
// request pays one allocation for its read-ahead, and a burst shelves the
// blocks again.
std::size_t trimSpareBlocks() noexcept {
  return TrimSpares<ReadAheadBlock>(0) + TrimSpares<RecordBlock>(0) + TrimSpares<SendBatchBlock>(0);
}

[[maybe_unused]] const bool spareBlocksSwept = (memory::AddSweepTrim(trimSpareBlocks), true);

// Library failures on an established session, as error codes whose message
// is the library's own reason.
class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override { return gnutls_strerror(code); }
};

const boost::system::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

bool retry(int code) {
  return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED;
}

class GnutlsStream final : public TlsStream {
 public:
  GnutlsStream(gnutls::SharedContext context, gnutls_session_t session, tcp::socket socket)
      : socket_(std::move(socket)), session_(session), context_(std::move(context)) {
    remote_ = PrepareAcceptedSocket(socket_);
  }
  // The session goes first: it points into the shared context.
  ~GnutlsStream() override { gnutls_deinit(session_); }

  Task<bool> Handshake(std::string& error) override;
  std::string_view Alpn() const override;
  std::string_view FirstBytes() const override { return {first_, firstLen_}; }
  Task<void> WriteRaw(std::string_view bytes, ErrorCode& ec) override;

  Task<std::size_t> ReadSome(std::span<char> into, ErrorCode& ec) override;
  Task<void> Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) override;
  using Stream::Write;
  Task<void> WaitReadable(ErrorCode& ec) override;
  bool PeerClosed() override;
  // The library keeps no record buffer between records; ours goes back
  // when it holds nothing and no read into it is under way (a session's
  // writer may call this while its reader waits for the client).
  void Idle() override {
    if (aheadStart_ == aheadEnd_ && !aheadReading_) ahead_.reset();
  }
  tcp::socket* ReadableSocket() override { return usable_ && !pending() ? &socket_ : nullptr; }
  bool TakesReads() const override { return true; }
  void TakeRead(std::span<const char> bytes) override;
  void Close() override;
  const std::string& RemoteAddress() const override { return remote_; }
  asio::any_io_executor Executor() override { return socket_.get_executor(); }

  // Transport callbacks.
  ssize_t pull(void* into, std::size_t len);
  ssize_t push(const giovec_t* pieces, int count);
  int pullTimeout(unsigned int ms);

 private:
  // Which way the interrupted call was going, as the library says.
  tcp::socket::wait_type waitType() const {
    return gnutls_record_get_direction(session_) ? tcp::socket::wait_write : tcp::socket::wait_read;
  }
  // Bytes wait above the socket, decrypted or not.
  bool pending() const {
    return peeked_ || aheadStart_ != aheadEnd_ || gnutls_record_check_pending(session_) > 0;
  }
  // Reads what the socket holds into the empty read-ahead buffer, never
  // waiting: the library's result for the read it asked for.
  ssize_t readAhead();
  // The empty read-ahead buffer, for a wait for bytes through the reactor
  // that tookIn ends.
  asio::mutable_buffer aheadSpace() {
    if (!ahead_) ahead_ = TakeBlock<ReadAheadBlock>();
    aheadReading_ = true;
    return asio::buffer(ahead_.get(), kReadAhead);
  }
  // Takes in n bytes read ahead, or how the read ended: false when it
  // could not be made (ec says why); an end or a socket error is kept for
  // the library to meet in order.
  bool tookIn(std::size_t n, ErrorCode& ec);
  // Copies the next record's plaintext of a write from pieces[at] on into
  // gathered_, moving at and offset past it: its length.
  std::size_t gather(std::span<const asio::const_buffer> pieces, std::size_t& at,
                     std::size_t& offset);
  // Puts staged records, then pieces, on the socket in one call.
  ssize_t sendStagedAnd(const giovec_t* pieces, int count);
  // After a send that failed with code: waits for the socket and returns
  // true to call again, or sets ec and returns false.
  Task<bool> resumeSend(int code, ErrorCode& ec);
  // The error code of a failed read or write call.
  ErrorCode failure(int code);
  // Answers a TLS 1.2 client's renegotiation request with a warning and
  // carries on with the session; false when the socket failed meanwhile.
  Task<bool> refuseRenegotiation(ErrorCode& ec);

  tcp::socket socket_;
  gnutls_session_t session_;
  gnutls::SharedContext context_;
  std::string remote_;
  ReadAheadBlock ahead_;          // read ahead of the library
  std::uint16_t aheadStart_ = 0;  // ahead_[aheadStart_, aheadEnd_) not handed out yet
  std::uint16_t aheadEnd_ = 0;
  int ioErrno_ = 0;              // errno of the last failed socket call
  int readErrno_ = 0;            // errno of a failed read, which the library meets next
  bool sawEof_ = false;          // the client ended its side of the TCP connection
  SendBatchBlock staged_;        // sealed records of the write in progress
  std::size_t stagedStart_ = 0;  // staged_[stagedStart_, stagedEnd_) not sent yet
  std::size_t stagedEnd_ = 0;
  RecordBlock gathered_;       // one record's plaintext gathered from short pieces
  bool more_ = false;          // more records of the same write follow the one being sealed
  bool usable_ = false;        // handshake done and no fatal error since
  bool peeked_ = false;        // peekedByte_ was read by PeerClosed and not handed out yet
  bool readsSocket_ = false;   // the library may read the socket itself (PeerClosed only)
  bool aheadReading_ = false;  // a read into ahead_ is under way
  char peekedByte_ = 0;
  unsigned char firstLen_ = 0;
  char first_[5];
};

ssize_t GnutlsStream::pull(void* into, std::size_t len) {
  if (aheadStart_ == aheadEnd_) {
    ssize_t n = readAhead();
    if (n <= 0) return n;
  }
  std::size_t n = std::min<std::size_t>(len, aheadEnd_ - aheadStart_);
  std::memcpy(into, ahead_.get() + aheadStart_, n);
  aheadStart_ = static_cast<std::uint16_t>(aheadStart_ + n);
  if (aheadStart_ == aheadEnd_) aheadStart_ = aheadEnd_ = 0;
  return static_cast<ssize_t>(n);
}

ssize_t GnutlsStream::readAhead() {
  if (sawEof_) return 0;
  int error = readErrno_;
  // A wait for bytes into the buffer is under way (a writer calls in
  // while the reader waits): it brings them.
  if (aheadReading_) error = EAGAIN;
  if (error == 0) {
    if (!ahead_) ahead_ = TakeBlock<ReadAheadBlock>();
    ErrorCode ec;
    std::size_t n = io::ReceiveDrainingNow(socket_, asio::buffer(ahead_.get(), kReadAhead), ec,
                                           {.evenIfQuiet = readsSocket_});
    if (!tookIn(n, ec)) {
      // Nothing there yet (told as EAGAIN), or a read that could not be made.
      gnutls_transport_set_errno(session_, ec == asio::error::would_block ? EAGAIN : EBADF);
      return -1;
    }
    if (sawEof_) return 0;
    if (aheadEnd_ > 0) return static_cast<ssize_t>(aheadEnd_);
    error = readErrno_;
  }
  gnutls_transport_set_errno(session_, error);
  return -1;
}

bool GnutlsStream::tookIn(std::size_t n, ErrorCode& ec) {
  if (!ec) {
    if (firstLen_ < sizeof first_) {
      std::size_t keep = std::min<std::size_t>(sizeof first_ - firstLen_, n);
      std::memcpy(first_ + firstLen_, ahead_.get(), keep);
      firstLen_ = static_cast<unsigned char>(firstLen_ + keep);
    }
    aheadStart_ = 0;
    aheadEnd_ = static_cast<std::uint16_t>(n);
    return true;
  }
  if (ec == asio::error::eof) {
    sawEof_ = true;
    ec.clear();
    return true;
  }
  if (ec == asio::error::would_block || ec == asio::error::operation_aborted ||
      ec.category() != boost::system::system_category())
    return false;
  ioErrno_ = readErrno_ = ec.value();
  ec.clear();
  return true;
}

void GnutlsStream::TakeRead(std::span<const char> bytes) {
  if (bytes.empty()) return;
  if (!ahead_) ahead_ = TakeBlock<ReadAheadBlock>();
  if (bytes.size() > kReadAhead - aheadEnd_) {
    // Never so: such a read is made only while nothing waits above the
    // socket. Bytes that cannot be kept leave the stream broken, not short.
    usable_ = false;
    readErrno_ = ioErrno_ = EPROTO;
    return;
  }
  std::memcpy(ahead_.get() + aheadEnd_, bytes.data(), bytes.size());
  aheadEnd_ = static_cast<std::uint16_t>(aheadEnd_ + bytes.size());
}

ssize_t GnutlsStream::push(const giovec_t* pieces, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (more_ && stagedStart_ == 0 && stagedEnd_ + total <= kSendBatch) {
    if (!staged_) staged_ = TakeBlock<SendBatchBlock>();
    for (int i = 0; i < count; ++i) {
      std::memcpy(staged_.get() + stagedEnd_, pieces[i].iov_base, pieces[i].iov_len);
      stagedEnd_ += pieces[i].iov_len;
    }
    return static_cast<ssize_t>(total);
  }
  return sendStagedAnd(pieces, count);
}

ssize_t GnutlsStream::sendStagedAnd(const giovec_t* pieces, int count) {
  // The library hands over one record at a time, in at most a few pieces.
  constexpr int kMaxPieces = 8;
  std::array<iovec, kMaxPieces + 1> iov;
  std::size_t staged = stagedEnd_ - stagedStart_;
  int n = 0;
  if (staged > 0) iov[n++] = {staged_.get() + stagedStart_, staged};
  for (int i = 0; i < count && n < kMaxPieces + 1; ++i) iov[n++] = pieces[i];
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = static_cast<std::size_t>(n);
  // MSG_MORE lets the kernel put a response head and its body in one segment
  // although each goes out as its own record.
  int flags = MSG_NOSIGNAL | (more_ ? MSG_MORE : 0);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.native_handle(), &message, flags);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) ioErrno_ = errno;
    gnutls_transport_set_errno(session_, errno == EWOULDBLOCK ? EAGAIN : errno);
    return -1;
  }
  auto done = static_cast<std::size_t>(sent);
  if (done < staged) {
    // The library's record waits (it is told to try again) until the staged
    // bytes before it are gone.
    stagedStart_ += done;
    gnutls_transport_set_errno(session_, EAGAIN);
    return -1;
  }
  stagedStart_ = stagedEnd_ = 0;
  return static_cast<ssize_t>(done - staged);
}

// Asked only when a time limit is set, which none is; it still never blocks.
int GnutlsStream::pullTimeout(unsigned int) {
  pollfd one{socket_.native_handle(), POLLIN, 0};
  return ::poll(&one, 1, 0);
}

ssize_t pullCallback(gnutls_transport_ptr_t stream, void* into, std::size_t len) {
  return static_cast<GnutlsStream*>(stream)->pull(into, len);
}

ssize_t pushCallback(gnutls_transport_ptr_t stream, const giovec_t* pieces, int count) {
  return static_cast<GnutlsStream*>(stream)->push(pieces, count);
}

int pullTimeoutCallback(gnutls_transport_ptr_t stream, unsigned int ms) {
  return static_cast<GnutlsStream*>(stream)->pullTimeout(ms);
}

Task<bool> GnutlsStream::Handshake(std::string& error) {
  io::PrepareDrainingReads(socket_);
  while (true) {
    int r = gnutls_handshake(session_);
    if (r == GNUTLS_E_SUCCESS) {
      usable_ = true;
      co_return true;
    }
    if (retry(r)) {
      ErrorCode ec;
      if (waitType() == tcp::socket::wait_read) {
        std::size_t n = co_await io::AsyncReceiveDraining(
            socket_, aheadSpace(), asio::redirect_error(asio::use_awaitable, ec));
        aheadReading_ = false;
        if (tookIn(n, ec)) continue;
      } else {
        co_await socket_.async_wait(tcp::socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
      }
      error = ec.message();
      co_return false;
    }
    if (r == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (sawEof_) {
      error = "EOF";
    } else if (ioErrno_ != 0) {
      error = SystemReason(ioErrno_);
    } else {
      error = gnutls_strerror(r);
      // A client that speaks TLS learns why (protocol_version,
      // no_application_protocol, ...); anything else gets no TLS bytes, so
      // plain HTTP still gets its raw answer alone.
      if (firstLen_ > 0 && static_cast<unsigned char>(first_[0]) == kHandshakeRecord)
        gnutls_alert_send_appropriate(session_, r);
    }
    co_return false;
  }
}

std::string_view GnutlsStream::Alpn() const {
  gnutls_datum_t chosen{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session_, &chosen) != 0) return {};
  return {reinterpret_cast<const char*>(chosen.data), chosen.size};
}

Task<void> GnutlsStream::WriteRaw(std::string_view bytes, ErrorCode& ec) {
  ec.clear();
  co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
}

ErrorCode GnutlsStream::failure(int code) {
  usable_ = false;
  if (code == 0) return asio::error::eof;
  if ((code == GNUTLS_E_PULL_ERROR || code == GNUTLS_E_PUSH_ERROR) && ioErrno_ != 0)
    return ErrorCode(ioErrno_, boost::system::system_category());
  // Most clients end with a plain TCP close and no close_notify: an orderly end.
  if (sawEof_ || code == GNUTLS_E_PREMATURE_TERMINATION) return asio::error::eof;
  return ErrorCode(code, tlsCategory());
}

Task<bool> GnutlsStream::refuseRenegotiation(ErrorCode& ec) {
  while (true) {
    int r = gnutls_alert_send(session_, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
    if (!retry(r)) co_return true;
    // The alert is queued inside the library and must leave before any
    // other record does.
    co_await socket_.async_wait(tcp::socket::wait_write,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

Task<std::size_t> GnutlsStream::ReadSome(std::span<char> into, ErrorCode& ec) {
  ec.clear();
  if (into.empty()) co_return 0;
  std::size_t got = 0;
  if (peeked_) {
    into[0] = peekedByte_;
    peeked_ = false;
    got = 1;
    // Whatever the peek decrypted with it comes along without waiting.
    if (into.size() == 1 || gnutls_record_check_pending(session_) == 0) co_return got;
  }
  while (true) {
    ssize_t n = gnutls_record_recv(session_, into.data() + got, into.size() - got);
    if (n > 0) co_return got + static_cast<std::size_t>(n);
    if (got > 0) co_return got;
    int code = static_cast<int>(n);
    if (retry(code)) {
      if (waitType() == tcp::socket::wait_read) {
        // Nothing more was there: the bytes are read as they come.
        std::size_t read = co_await io::AsyncReceiveDraining(
            socket_, aheadSpace(), asio::redirect_error(asio::use_awaitable, ec));
        aheadReading_ = false;
        if (tookIn(read, ec)) continue;
      } else {
        co_await socket_.async_wait(tcp::socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) continue;
      }
      co_return 0;
    }
    if (code == GNUTLS_E_REHANDSHAKE) {
      if (co_await refuseRenegotiation(ec)) continue;
      co_return 0;
    }
    if (code == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    ec = failure(code);
    co_return 0;
  }
}

// A gathered write is sealed in full records across its pieces, so that
// short pieces (an HTTP/1 head, a chunk's size line, a frame head) share a
// record with the bytes around them instead of each costing one of their
// own. A record inside one piece is sealed straight from it; only a record
// that spans pieces is gathered, a copy of at most one record, into a block
// of our own that goes back when the write ends: the library's cork buffer
// would do the same copy but keep its buffer, grown to a record, for the
// session's whole life. The sends stay in this one coroutine: a nested one
// per call would cost a frame per write.
Task<void> GnutlsStream::Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) {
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
      // An interrupted send is resumed by the same call with the same
      // arguments, so from and len move only on success.
      // Every record but the last of a write is staged, or goes to the
      // kernel marked as having more to follow, so the records of one
      // write leave as one transmission: one pass through the receiving
      // stack and one wake-up of the reader instead of one per record.
      more_ = left > 0 || len > kRecordPlaintext;
      ssize_t n = gnutls_record_send(session_, from, len);
      if (n > 0) {
        from += n;
        len -= static_cast<std::size_t>(n);
      } else if (!co_await resumeSend(static_cast<int>(n), ec)) {
        break;
      }
    }
  }
  more_ = false;
  // Staged records leave with the write's last one; after a failure they
  // never will.
  stagedStart_ = stagedEnd_ = 0;
  staged_.reset();
  gathered_.reset();
}

std::size_t GnutlsStream::gather(std::span<const asio::const_buffer> pieces, std::size_t& at,
                                 std::size_t& offset) {
  if (!gathered_) gathered_ = TakeBlock<RecordBlock>();
  return GatherRecord(gathered_.get(), pieces, at, offset);
}

Task<bool> GnutlsStream::resumeSend(int code, ErrorCode& ec) {
  if (retry(code)) {
    if (stagedStart_ == stagedEnd_) staged_.reset();
    co_await socket_.async_wait(waitType(), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }
  ec = failure(code);
  if (ec == asio::error::eof) ec = asio::error::broken_pipe;
  co_return false;
}

Task<void> GnutlsStream::WaitReadable(ErrorCode& ec) {
  ec.clear();
  if (pending()) co_return;
  co_await socket_.async_wait(tcp::socket::wait_read,
                              memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ec)));
}

bool GnutlsStream::PeerClosed() {
  // Bytes still to decrypt may be the client's close_notify: they are
  // looked at below, as bytes still in the socket are.
  const bool undecrypted = aheadStart_ != aheadEnd_;
  if (peeked_ || gnutls_record_check_pending(session_) > 0) return false;
  if (!undecrypted && (sawEof_ || !socket_.is_open())) return true;
  if (!undecrypted && io::SocketPeerClosed(socket_.native_handle())) return true;
  if (!usable_) return false;
  // Bytes are waiting, and a client that leaves politely sends close_notify
  // before its FIN. The library has no peek: read one byte without blocking
  // and keep it for the next ReadSome, which hands it out first.
  char byte;
  readsSocket_ = true;
  ssize_t r = gnutls_record_recv(session_, &byte, 1);
  readsSocket_ = false;
  if (r > 0) {
    peekedByte_ = byte;
    peeked_ = true;
    return false;
  }
  if (retry(static_cast<int>(r))) return sawEof_;
  // A renegotiation request or a warning is answered by the next ReadSome.
  if (r == GNUTLS_E_REHANDSHAKE || r == GNUTLS_E_WARNING_ALERT_RECEIVED) return false;
  return true;
}

void GnutlsStream::Close() {
  if (!socket_.is_open()) return;
  if (usable_) {
    // One close_notify, never waited for: the socket closes right after.
    // Closed inside a write, the alert goes now, not into the write's batch.
    more_ = false;
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    usable_ = false;
  }
  ErrorCode ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace

std::unique_ptr<TlsStream> NewServerStream(const ServerContext& context, tcp::socket socket) {
  const auto& shared = *static_cast<const gnutls::SharedContext*>(context.Native());
  gnutls_session_t session = nullptr;
  if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) return nullptr;
  // No time limit on the handshake: a client may take as long as it likes.
  gnutls_handshake_set_timeout(session, 0);
  if (gnutls_priority_set(session, shared->priority) < 0 ||
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, shared->credentials) < 0 ||
      gnutls_alpn_set_protocols(session, kAlpn, 2,
                                GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE) < 0 ||
      gnutls_session_ticket_enable_server(session, &shared->ticketKey) < 0) {
    gnutls_deinit(session);
    return nullptr;
  }
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  // Tickets stay good for as long as the OpenSSL build's do.
  gnutls_db_set_cache_expiration(session, 7200);
  auto stream = std::make_unique<GnutlsStream>(shared, session, std::move(socket));
  gnutls_transport_set_ptr(session, stream.get());
  gnutls_transport_set_pull_function(session, pullCallback);
  gnutls_transport_set_pull_timeout_function(session, pullTimeoutCallback);
  gnutls_transport_set_vec_push_function(session, pushCallback);
  return stream;
}

}  // namespace platform::tls

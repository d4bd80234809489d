// A socket read that tells the reactor when it emptied the socket.
//
// Asio's epoll reactor tries a read at once, before waiting, whenever the
// socket has been readable since its last read that came back empty; a
// stream read that returns data never counts as empty. So the read after a
// drained socket costs one recv that fails with EAGAIN, and a peeking watch
// started then costs the same. A read that got fewer bytes than it asked for
// has emptied the receive queue (TCP hands over whatever is queued, up to
// the length asked), and bytes arriving later raise a new edge-triggered
// event, which makes the reactor try reads again before it runs any. Such a
// read therefore reports itself exhausted, and the next read on the socket
// waits for the event without a system call.
//
// The one thing a short read does not show is an end of stream (or an
// error) that arrived with the bytes: the read stops before it, and no event
// follows. The socket is therefore registered for EPOLLRDHUP, and a short
// read counts as draining only while the last event delivered for the
// socket shows neither RDHUP, HUP nor ERR. An end that arrives after that
// event raises one of its own.
//
// This reaches into Asio's epoll reactor of one version; with another
// version or reactor the reads are Asio's own, as if this file were not
// there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/version.hpp>
#include <utility>

#include "platform/memory/loop_allocator.hpp"

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && \
    !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && !defined(BOOST_ASIO_HAS_IOCP)
#define PLATFORM_IO_DRAINING_RECEIVE 1
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#else
#define PLATFORM_IO_DRAINING_RECEIVE 0
#endif

namespace platform::io {

#if PLATFORM_IO_DRAINING_RECEIVE

// The buffer of one draining read, with the reactor's state of its socket.
class DrainingBuffer {
 public:
  using value_type = boost::asio::mutable_buffer;
  using const_iterator = const boost::asio::mutable_buffer*;

  DrainingBuffer(boost::asio::mutable_buffer into, void* reactorState)
      : buffer_(into), reactorState_(reactorState) {}
  // No buffer: the operation only waits until the socket may be read.
  static DrainingBuffer WaitOnly() {
    static char untouched;
    DrainingBuffer wait(boost::asio::buffer(&untouched, 1), nullptr);
    wait.waitOnly_ = true;
    return wait;
  }

  const_iterator begin() const { return &buffer_; }
  const_iterator end() const { return &buffer_ + 1; }
  const boost::asio::mutable_buffer& Buffer() const { return buffer_; }
  void* ReactorState() const { return reactorState_; }
  bool WaitsOnly() const { return waitOnly_; }

 private:
  boost::asio::mutable_buffer buffer_;
  void* reactorState_;
  bool waitOnly_ = false;
};

namespace draining {

// The reactor's state of the socket; null when it has none.
void* ReactorState(boost::asio::ip::tcp::socket& socket);
// Whether a read that got got of asked bytes emptied the socket. Called by
// the reactor with the socket's state locked.
bool Drained(void* reactorState, std::size_t got, std::size_t asked);

}  // namespace draining

#endif

// Makes the socket's reactor report a peer's end of stream, which draining
// reads need to know of; false when it cannot, and the reads then stay
// Asio's own. One system call the first time per socket, none after. On the
// socket's loop.
bool PrepareDrainingReads(boost::asio::ip::tcp::socket& socket);

// True when the reactor knows the socket empty, at no system call: a read
// drained it and no event has come for it since, so nothing had arrived when
// the loop last polled (bytes arriving after that raise an event the loop
// has not taken in yet). False whenever that is not known. On the socket's
// loop.
bool KnownDrained(boost::asio::ip::tcp::socket& socket);

using ErrorCode = boost::system::error_code;

// Reads what the socket holds right now, never waiting: as the reactor's
// own first try of a read would, but without the round through the loop
// that completing an operation takes. Returns the bytes read, or 0 with ec
// set: eof at the end, would_block when nothing is known to be there (then
// AsyncReceiveDraining waits for it without a system call first).
// On the socket's loop.
struct ReadNow {
  bool evenIfQuiet = false;  // try the socket although nothing says it is readable
  bool prepare = false;      // PrepareDrainingReads first, under the same lock
};
std::size_t ReceiveDrainingNow(boost::asio::ip::tcp::socket& socket,
                               boost::asio::mutable_buffer into, ErrorCode& ec, ReadNow how = {});

// Reads some bytes into `into`, as socket.async_receive does, on a socket
// PrepareDrainingReads was called for; the operation's memory comes from
// the loop's block pool.
template <typename Token>
auto AsyncReceiveDraining(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into,
                          Token&& token) {
#if PLATFORM_IO_DRAINING_RECEIVE
  return socket.async_receive(DrainingBuffer(into, draining::ReactorState(socket)),
                              memory::OnLoopMemory(std::forward<Token>(token)));
#else
  return socket.async_receive(into, memory::OnLoopMemory(std::forward<Token>(token)));
#endif
}

// Waits until the socket may be read, as socket.async_wait(wait_read)
// does, completing with the error and a count of 0. Asio's own wait re-arms
// the socket with an epoll_ctl every time, as it cannot know whether bytes
// are already there; this one knows from the reactor: after a read that
// drained the socket it waits for the next event at no system call, and
// while the socket may hold bytes it completes at once. For sockets whose
// reads are draining reads; the memory comes from the loop's block pool.
template <typename Token>
auto AsyncWaitReadable(boost::asio::ip::tcp::socket& socket, Token&& token) {
#if PLATFORM_IO_DRAINING_RECEIVE
  return socket.async_receive(DrainingBuffer::WaitOnly(),
                              memory::OnLoopMemory(std::forward<Token>(token)));
#else
  return socket.async_receive(boost::asio::null_buffers(),
                              memory::OnLoopMemory(std::forward<Token>(token)));
#endif
}

}  // namespace platform::io

#if PLATFORM_IO_DRAINING_RECEIVE
namespace boost::asio::detail {

// Asio's receive operation for one buffer, but reporting itself exhausted
// after a read that drained the socket (see above). Exhausted is the
// reactor's own word for "wait for the next event before trying a read":
// it acts on it under the socket's lock, right after this runs.
template <>
class reactive_socket_recv_op_base<platform::io::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state,
                               const platform::io::DrainingBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffers_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    // Run when the socket may be read: at once if the reactor has seen it
    // readable since its last draining read, else on the next event.
    if (o->buffers_.WaitsOnly()) return done;
    const mutable_buffer& into = o->buffers_.Buffer();
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, into.data(), into.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
      return not_done;
    if (!stream) return done;
    if (o->bytes_transferred_ == 0) return done_and_exhausted;
    // A peek leaves the bytes where they are.
    if ((o->flags_ & socket_base::message_peek) != 0) return done;
    return platform::io::draining::Drained(o->buffers_.ReactorState(), o->bytes_transferred_,
                                           into.size())
               ? done_and_exhausted
               : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  platform::io::DrainingBuffer buffers_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

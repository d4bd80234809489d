#include "platform/io/draining_receive.hpp"

#if PLATFORM_IO_DRAINING_RECEIVE

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <cstdint>
#include <type_traits>

namespace platform::io {

namespace {

namespace detail = boost::asio::detail;
using Reactor = detail::epoll_reactor;
using State = std::remove_pointer_t<Reactor::per_descriptor_data>;
using Tcp = boost::asio::ip::tcp;
using Socket = boost::asio::basic_socket<Tcp, boost::asio::any_io_executor>;
using SocketImpl =
    detail::io_object_impl<detail::reactive_socket_service<Tcp>, boost::asio::any_io_executor>;

// Asio keeps what is needed here private. An explicit instantiation may
// name private members, and the friend it defines hands the member pointer
// out; each tag names one member by its type.
template <typename Tag, typename Tag::Type Member>
struct Reach {
  friend typename Tag::Type MemberOf(Tag) { return Member; }
};

#define PLATFORM_IO_REACH(TagName, MemberType) \
  struct TagName {                             \
    using Type = MemberType;                   \
    friend Type MemberOf(TagName);             \
  }

PLATFORM_IO_REACH(SocketImplOf, SocketImpl Socket::*);
PLATFORM_IO_REACH(MutexOf, detail::conditionally_enabled_mutex State::*);
PLATFORM_IO_REACH(ReactorOf, Reactor* State::*);
PLATFORM_IO_REACH(RegisteredOf, std::uint32_t State::*);
PLATFORM_IO_REACH(EpollFdOf, int Reactor::*);
PLATFORM_IO_REACH(ReadyEventsOf, unsigned int detail::scheduler_operation::*);
PLATFORM_IO_REACH(TryFirstOf, bool (State::*)[Reactor::max_ops]);
PLATFORM_IO_REACH(QueuesOf, detail::op_queue<detail::reactor_op> (State::*)[Reactor::max_ops]);
#undef PLATFORM_IO_REACH

template struct Reach<SocketImplOf, &Socket::impl_>;
template struct Reach<MutexOf, &State::mutex_>;
template struct Reach<ReactorOf, &State::reactor_>;
template struct Reach<RegisteredOf, &State::registered_events_>;
template struct Reach<EpollFdOf, &Reactor::epoll_fd_>;
template struct Reach<ReadyEventsOf, &detail::scheduler_operation::task_result_>;
template struct Reach<TryFirstOf, &State::try_speculative_>;
template struct Reach<QueuesOf, &State::op_queue_>;

// The events of the last readiness the reactor took in for the socket. The
// state is an operation of the reactor's (a private base, which only a cast
// of this form may reach); the reactor keeps them there until the next.
unsigned int lastEvents(State* state) {
  auto* operation = (detail::scheduler_operation*)state;  // NOLINT(google-readability-casting)
  return operation->*MemberOf(ReadyEventsOf{});
}

// What a draining read must not be short of: it stopped before an end of
// stream or an error the socket had already reported.
constexpr std::uint32_t kEnded = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Whether a read of got of asked bytes emptied the socket; with its state
// locked.
bool drainedLocked(State* state, std::size_t got, std::size_t asked) {
  if (got >= asked) return false;
  if ((state->*MemberOf(RegisteredOf{}) & EPOLLRDHUP) == 0) return false;
  return (lastEvents(state) & kEnded) == 0;
}

}  // namespace

namespace draining {

void* ReactorState(Tcp::socket& socket) {
  Socket& base = socket;
  return (base.*MemberOf(SocketImplOf{})).get_implementation().reactor_data_;
}

bool Drained(void* reactorState, std::size_t got, std::size_t asked) {
  auto* state = static_cast<State*>(reactorState);
  return state != nullptr && drainedLocked(state, got, asked);
}

}  // namespace draining

namespace {

// PrepareDrainingReads with the socket's state locked.
bool prepareLocked(State* state, int fd) {
  std::uint32_t& registered = state->*MemberOf(RegisteredOf{});
  if ((registered & EPOLLRDHUP) != 0) return true;
  // A socket the reactor could not register waits for nothing.
  if (registered == 0) return false;
  Reactor* reactor = state->*MemberOf(ReactorOf{});
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  // A change of the events makes epoll look at the socket again: if it is
  // readable, an event follows as after any other change.
  if (::epoll_ctl(reactor->*MemberOf(EpollFdOf{}), EPOLL_CTL_MOD, fd, &event) != 0) return false;
  registered |= EPOLLRDHUP;
  return true;
}

}  // namespace

bool PrepareDrainingReads(Tcp::socket& socket) {
  auto* state = static_cast<State*>(draining::ReactorState(socket));
  if (state == nullptr) return false;
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*MemberOf(MutexOf{}));
  return prepareLocked(state, socket.native_handle());
}

bool KnownDrained(Tcp::socket& socket) {
  auto* state = static_cast<State*>(draining::ReactorState(socket));
  if (state == nullptr) return false;
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*MemberOf(MutexOf{}));
  const bool* tryFirst = state->*MemberOf(TryFirstOf{});
  auto* queues = state->*MemberOf(QueuesOf{});
  // A read that came back empty leaves the reactor quiet too, and an end of
  // stream reported with the last bytes leaves no event to come.
  return (state->*MemberOf(RegisteredOf{}) & EPOLLRDHUP) != 0 && !tryFirst[Reactor::read_op] &&
         queues[Reactor::read_op].empty() && queues[Reactor::except_op].empty() &&
         (lastEvents(state) & kEnded) == 0;
}

std::size_t ReceiveDrainingNow(Tcp::socket& socket, boost::asio::mutable_buffer into, ErrorCode& ec,
                               ReadNow how) {
  ec.clear();
  if (into.size() == 0) return 0;
  auto* state = static_cast<State*>(draining::ReactorState(socket));
  if (state == nullptr) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  detail::conditionally_enabled_mutex::scoped_lock lock(state->*MemberOf(MutexOf{}));
  if (how.prepare) prepareLocked(state, socket.native_handle());
  bool* tryFirst = state->*MemberOf(TryFirstOf{});
  auto* queues = state->*MemberOf(QueuesOf{});
  // As the reactor itself does: no try while nothing says the socket is
  // readable, nor ahead of reads already waiting (their bytes come first).
  if ((!tryFirst[Reactor::read_op] && !how.evenIfQuiet) || !queues[Reactor::read_op].empty() ||
      !queues[Reactor::except_op].empty() || state->*MemberOf(RegisteredOf{}) == 0) {
    ec = boost::asio::error::would_block;
    return 0;
  }
  ssize_t n;
  do {
    n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    auto got = static_cast<std::size_t>(n);
    if (drainedLocked(state, got, into.size())) tryFirst[Reactor::read_op] = false;
    return got;
  }
  if (n == 0) {
    tryFirst[Reactor::read_op] = false;
    ec = boost::asio::error::eof;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // Nothing is queued, an end of stream included (it would read as 0):
    // whatever comes raises an event of its own.
    tryFirst[Reactor::read_op] = false;
    ec = boost::asio::error::would_block;
    return 0;
  }
  ec = ErrorCode(errno, boost::system::system_category());
  return 0;
}

}  // namespace platform::io

#else

namespace platform::io {

bool PrepareDrainingReads(boost::asio::ip::tcp::socket&) {
  return false;
}

bool KnownDrained(boost::asio::ip::tcp::socket&) {
  return false;
}

std::size_t ReceiveDrainingNow(boost::asio::ip::tcp::socket& socket,
                               boost::asio::mutable_buffer into, ErrorCode& ec, ReadNow) {
  ec.clear();
  socket.non_blocking(true, ec);
  if (ec) return 0;
  return socket.receive(into, 0, ec);
}

}  // namespace platform::io

#endif

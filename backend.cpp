// The test backend: plain HTTP on port 3000 answering every ordinary request
// with "HELLOWWWW\n".
#include "platform/httpserver/listener.hpp"
#include "platform/servemux/servemux.hpp"
#include "types.hpp"

platform::task::Task<void> Test() {
  // Never released: connections may still use it when serving ends.
  auto* mux = new platform::servemux::ServeMux();
  mux->HandleFunc("/",
                  [](platform::http::ResponseWriter& w,
                     platform::http::Request&) -> platform::task::Task<void> {
                    platform::io::ErrorCode ignored;
                    co_await w.Write(std::string_view("HELLOWWWW\n"), ignored);
                  });
  // Comes back only when listening or serving fails; nothing is reported.
  co_await platform::httpserver::ListenAndServe(":3000", *mux);
}

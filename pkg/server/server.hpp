// The server module: building a gate's Server record and starting it.
// Called on the launcher's task; the record is then handed to the gate's
// own tasks.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/server/types.hpp"

namespace pkg::server {

// A record with an empty router and an HTTPS server on the listen address
// ip:port ("[ip]:port" when ip holds a colon). Never fails: a bad address is
// reported when serving starts.
std::shared_ptr<Server> New(std::string_view name, std::string_view port, std::string_view ip,
                            std::string_view tlsCert, std::string_view tlsKey);

}  // namespace pkg::server

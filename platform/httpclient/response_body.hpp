// The answer bodies the upstream client hands out: one read and framed off
// the leased connection (inflated when the client asked for gzip itself),
// and the empty one of a protocol switch. Each belongs to the exchange's
// task and reads on the lease's loop.
#pragma once

#include <memory>

#include "platform/http/cancellation.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/response.hpp"
#include "platform/httpclient/upstream_conn.hpp"

namespace platform::httpclient {

// The body framed as `framing` says on conn. keepAlive: the connection may
// go back to the pool once the body has been read to its end. A cancellation
// of the request closes the connection under a pending read.
std::unique_ptr<ResponseBody> NewStreamedBody(std::unique_ptr<UpstreamConn> conn,
                                              http1::Framing framing, bool keepAlive, bool gunzip,
                                              http::Cancellation* cancel);

std::unique_ptr<ResponseBody> NewEmptyBody();

}  // namespace platform::httpclient

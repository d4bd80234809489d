// Aiming a forwarded request at the upstream target: scheme and host
// replaced, the target's path joined in front of the request's (decoded and
// escaped forms together), the target's query in front of the request's.
// Pure; safe from any number of tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.hpp"
#include "platform/url/url.hpp"

namespace pkg::proxy {

// Rewrites req.url in place onto target. The request's host value, method,
// headers, body and forceQuery are left alone.
void rewriteRequestURL(platform::http::Request& req, const platform::url::URL& target);

// Joins a's path in front of b's; returns {path, rawPath}. rawPath is empty
// when neither URL has a raw path of its own.
std::pair<std::string, std::string> joinURLPath(const platform::url::URL& a,
                                                const platform::url::URL& b);

// a + "/" + b with exactly one slash at the seam when a ends in one or b
// begins with one (only one slash is dropped when both do).
std::string singleJoiningSlash(std::string_view a, std::string_view b);

}  // namespace pkg::proxy

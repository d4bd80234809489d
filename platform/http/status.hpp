// Status texts and the HTTP-date. Pure.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform::http {

// The reason phrase of a status code ("OK", "Moved Permanently"); empty for
// codes without one.
std::string_view StatusText(int status);

// An HTTP-date (IMF-fixdate, GMT) such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t when);

// The HTTP-date of the current second, cached per thread (formatted at most
// once a second).
std::string_view CurrentHttpDate();

// Statuses that never carry a body: 1xx, 204, 304.
inline bool BodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

}  // namespace platform::http

// The gates' opt-in connection limits as the configuration file gives them,
// under main.limits: texts read the way the gate ports are, turned into the
// HTTPS server's limits. Read once by the gate launcher; every gate gets the
// same ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/helper/types.hpp"
#include "platform/httpserver/limits.hpp"

namespace pkg::server {

// The keys, each under kLimitsPrefix.
inline constexpr std::string_view kLimitsPrefix = "main.limits.";
inline constexpr std::string_view kHandshakeTimeout = "handshake_timeout";
inline constexpr std::string_view kHeaderTimeout = "header_timeout";
inline constexpr std::string_view kIdleTimeout = "idle_timeout";
inline constexpr std::string_view kMaxConnections = "max_connections";

// "10s", "500ms", "2m", "1h" or a bare number of seconds; a fraction is
// allowed ("1.5s", "0.25"). The empty text is zero (no limit). Absent for
// anything else, and for values beyond about 31 years.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Decimal digits, at most 1,000,000,000. The empty text is zero (no limit).
std::optional<std::size_t> ParseCount(std::string_view text);

// Reads every key through value (given the whole key, it returns its text,
// empty when absent). On an invalid value, err names the key and the value.
platform::httpserver::Limits ReadLimits(const std::function<std::string(const std::string&)>& value,
                                        helper::Error& err);

}  // namespace pkg::server

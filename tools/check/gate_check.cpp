/*
 * Takes each configured gate through the steps that decide whether it can listen, ending with a
 * real attempt on its port. CheckGates builds the launcher's record for a gate, resolves its
 * address to a port, and sorts out bad ports, port 0, duplicates and the backend's port before
 * probe tries to listen. Two things are shared across the loop: owners remembers who claimed a
 * port first, and held keeps the opened sockets until the function returns. The test backend's
 * port is tried last, unless a gate has claimed it.
 */
#include "tools/check/gate_check.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "pkg/server/server.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/httpserver/tls_server.hpp"

namespace tools::check {

namespace {

using Acceptors = std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>>;

// The launcher's own arguments for a gate, but the port.
constexpr const char* kCert = "./certs/ssl.crt";
constexpr const char* kKey = "./certs/ssl.key";

std::string quotedName(const std::string& name) {
  return "gate \"" + name + "\"";
}

// Tries to listen as the gate would; the socket stays open until every gate
// has been tried, as the proxy's would.
bool probe(Report& report, const std::string& where, const std::string& subject,
           const std::string& address, unsigned short port, Acceptors& held) {
  platform::httpserver::ListenResult listened = platform::httpserver::Listen(address);
  if (listened.acceptor) {
    // Ownership moves to the caller's list; dropping the acceptor here would close the socket and
    // free the port for the next attempt.
    held.push_back(std::move(listened.acceptor));
    return true;
  }
  std::string text = subject + ": " + listened.error;
  // The first letter is left out so that both "Permission" and "permission" match. From port 1024
  // up, the error stands without this hint, as the capability would not help there.
  if (listened.error.find("ermission denied") != std::string::npos && port < 1024)
    text += " (ports below 1024 need CAP_NET_BIND_SERVICE, which the systemd unit grants)";
  else if (listened.error.find("in use") != std::string::npos)
    text += " (taken on this machine, perhaps by a running tlsgate)";
  report.Fail(where, text);
  return false;
}

}  // namespace

void CheckGates(Report& report, const pkg::config::Config& config, const std::string& file) {
  std::vector<std::string> names = config.GetGatesName();
  if (names.empty()) {
    // The keys the file does hold show a gate indented one level off.
    std::vector<std::string> keys = config.Config->ListKeys();
    // Sorted so that the message does not depend on the order in which ListKeys returns the keys.
    std::sort(keys.begin(), keys.end());
    std::string held;
    // At most five keys are named: seven keys a to g give "a, b, c, d, e, ...".
    for (size_t i = 0; i < keys.size() && i < 5; ++i) held += (i ? ", " : "") + keys[i];
    if (keys.size() > 5) held += ", ...";
    report.Fail(file, "no gate under main.gates: the proxy starts none" +
                          (held.empty() ? std::string(" (the file holds no key)")
                                        : " (the file's keys: " + held + ")"));
    return;
  }
  Acceptors held;
  std::map<unsigned short, std::string> owners;  // port -> first gate on it
  bool backendGate = false;
  for (const std::string& name : names) {
    // Kept as text, because the launcher's record takes the port as written and the listener
    // resolves it later.
    const std::string portText = config.Config->TextValue("main.gates." + name + ".port");
    // The record the launcher builds, so the listen address is the very same.
    auto gate = pkg::server::New(name, portText, "", kCert, kKey);
    // A reference into the gate's server, valid for this pass of the loop because gate lives as
    // long.
    const std::string& address = gate->HTTPserver->Address();
    std::string subject = quotedName(name) + " port \"" + portText + "\"";
    unsigned short port = 0;
    if (std::string error = platform::httpserver::ListenPort(address, port); !error.empty()) {
      report.Fail(file, subject + ": " + error);
      continue;
    }
    // Such a gate is not entered in owners, so several gates without a port do not count as
    // sharing one.
    if (port == 0) {
      report.Warn(file, quotedName(name) +
                            " has no port: it listens where the system chooses and nothing says "
                            "where");
      continue;
    }
    // Shows the number when the text differs from it: if "https" resolves to 443, the subject ends
    // in port "https" (443).
    if (std::to_string(port) != portText) subject += " (" + std::to_string(port) + ")";
    // emplace leaves an existing entry alone, so owner then points at the gate that claimed the
    // port first. This comes before the backend test: of two gates on 3000, the first is reported
    // for the backend's port and the second as a duplicate.
    if (auto [owner, first] = owners.emplace(port, name); !first) {
      report.Fail(file, subject + ": the port of " + quotedName(owner->second) +
                            " too; the second gate to listen ends the proxy");
      continue;
    }
    if (port == kBackendPort) {
      // Remembered so that the backend's port is not tried after the loop: the conflict is already
      // reported.
      backendGate = true;
      report.Fail(file, subject +
                            ": the test backend's port, which every gate forwards to; one of the "
                            "two cannot listen");
      continue;
    }
    // On failure probe has already reported the reason, so only success is noted here.
    if (probe(report, file, subject, address, port, held)) {
      std::string text = quotedName(name) + " listens on port " + std::to_string(port);
      if (std::to_string(port) != portText) text += " (\"" + portText + "\")";
      report.Note(file, text);
    }
  }
  // Only a warning when this fails, since the gates themselves can still start without the
  // backend.
  if (!backendGate) {
    platform::httpserver::ListenResult backend =
        platform::httpserver::Listen(":" + std::to_string(kBackendPort));
    if (!backend.acceptor)
      report.Warn(":" + std::to_string(kBackendPort),
                  "the test backend cannot listen (" + backend.error +
                      "); it stays silent, and the gates forward to whatever listens there");
    else
      held.push_back(std::move(backend.acceptor));
  }
}

}  // namespace tools::check

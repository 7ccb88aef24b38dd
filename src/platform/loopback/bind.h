#pragma once

#include <httplib.h>

#include <string>

namespace stw::loopback {

// Binds server to host and port (0: any free port) and returns the port, or
// -1 when it cannot be bound. Only SO_REUSEADDR: the library's default
// SO_REUSEPORT would let another process bind the same port. The listen
// backlog is the system's: the library's own 5 drops the handshakes of a
// burst of connections (a browser or a worker opens several at once), which
// then wait a second or more to be retried.
int Bind(httplib::Server& server, const std::string& host, int port = 0);

}  // namespace stw::loopback

#include "platform/loopback/bind.h"

#include <sys/socket.h>

#include <memory>

namespace stw::loopback {

int Bind(httplib::Server& server, const std::string& host, int port) {
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  const int bound =
      port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  // Listening again on a listening socket only changes its backlog; should
  // it fail, the library's smaller one still serves.
  if (bound > 0) static_cast<void>(listen(*listening, SOMAXCONN));
  return bound;
}

}  // namespace stw::loopback

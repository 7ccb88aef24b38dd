#include "services/stowline-worker/browserflow/round_trip.h"

namespace stw::browserflow {

Result<TripServer> TripServer::Listen(std::string what, loopback::Handler pages,
                                      std::function<void(Error)> reopened) {
  STW_ASSIGN_OR_RETURN(OneTimePage page, OneTimePage::New(std::move(what)));
  std::string start_path = page.Path();
  auto start = std::make_shared<Start>();
  STW_ASSIGN_OR_RETURN(
      std::unique_ptr<loopback::Server> server,
      loopback::Server::Listen(
          [start, page = std::make_shared<OneTimePage>(std::move(page)), pages = std::move(pages),
           reopened = std::move(reopened)](const loopback::Request& req, loopback::Response& res) {
            switch (page->Take(req, res)) {
              case OneTimePage::Visit::kFirst: {
                std::lock_guard lock(start->mu);
                res = start->response;
                return;
              }
              case OneTimePage::Visit::kAgain:
                reopened(page->Reopened());
                return;
              case OneTimePage::Visit::kElsewhere:
                pages(req, res);
                return;
            }
          }));
  return TripServer(std::move(start), std::move(start_path), std::move(server));
}

std::string TripServer::URL(std::string_view host, std::string_view path) const {
  return server_->URL(host, path);
}

std::string TripServer::StartURL(std::string_view host) const {
  return server_->URL(host, start_path_);
}

void TripServer::SetStart(loopback::Response start) {
  std::lock_guard lock(start_->mu);
  start_->response = std::move(start);
}

}  // namespace stw::browserflow

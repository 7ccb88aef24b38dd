/*
 * Small helpers the handlers share for reading requests and writing answers. The answering ones
 * return true, so that a handler can answer and report the request as handled in one statement.
 */
#include "tools/fakecontrol/state.h"

#include "platform/crypto/crypto.h"

namespace stw::fakecontrol {

bool Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
  return true;
}

bool NoContent(httplib::Response& res) {
  res.status = 204;
  return true;
}

bool Refuse(httplib::Response& res, int status, const std::string& code,
            const std::string& message) {
  return Send(res, status, json{{"code", code}, {"message", message}});
}

std::string NewAgentToken() {
  return "stwagnt_" + crypto::Base64URLEncode(*crypto::RandomBytes(32));
}

std::string Holder(const std::string& host, int64_t agent_id) {
  std::string prefix;
  for (const char c : host) {
    // Colons are dropped so that the one before "agent-" is the only one: "my host:1" and agent 7
    // give "myhost1:agent-7". The cast keeps bytes above 127, which a signed char would make
    // negative.
    if (static_cast<unsigned char>(c) > ' ' && c != ':' && c != 127) prefix += c;
  }
  return (prefix.empty() ? "agent" : prefix.substr(0, 64)) + ":agent-" + std::to_string(agent_id);
}

json Body(const httplib::Request& req) {
  // Parses without exceptions; a body that is broken or not an object becomes {}, on which value()
  // yields its defaults instead of throwing.
  json body = json::parse(req.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

}  // namespace stw::fakecontrol

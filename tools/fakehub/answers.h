// How the fake GitHub answers REST requests (private to fakehub).
#pragma once

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text/strings.h"

namespace stw::fakehub {

using json = nlohmann::ordered_json;

// body as GitHub writes it, where its text holds what is not Unicode: a
// surrogate in UTF-8's form ("\xED\xA0\xBD") as its escape ("\ud83d"), a
// byte that is not UTF-8 as it is.
std::string TextAsGitHubWritesIt(const json& body);

inline void SendJSON(httplib::Response& res, int status, const json& body) {
  res.status = status;
  std::string text;
  try {
    text = body.dump();
  } catch (const json::type_error&) {  // text that is not UTF-8
    text = TextAsGitHubWritesIt(body);
  }
  res.set_content(text, "application/json; charset=utf-8");
}

inline void SendMessage(httplib::Response& res, int status, const std::string& message) {
  SendJSON(res, status,
           json{{"message", message}, {"documentation_url", "https://docs.example.com/rest"}});
}

// The page a listing request asks for, as GitHub reads per_page and page.
struct PageAsked {
  int64_t per_page = 30, page = 1;
};

inline PageAsked PageOf(const httplib::Request& req) {
  PageAsked asked;
  if (req.has_param("per_page"))
    asked.per_page = text::ParseDecimal(req.get_param_value("per_page")).value_or(30);
  if (req.has_param("page"))
    asked.page = text::ParseDecimal(req.get_param_value("page")).value_or(1);
  asked.per_page = std::clamp<int64_t>(asked.per_page, 1, 100);
  asked.page = std::max<int64_t>(asked.page, 1);
  return asked;
}

// A listing GitHub serves only the first cap results of: a page reaching
// past them is refused as GitHub refuses it. True when refused.
inline bool RefusedPastCap(const httplib::Request& req, httplib::Response& res, int64_t cap,
                           const std::string& documentation_url) {
  const PageAsked asked = PageOf(req);
  if (asked.page * asked.per_page <= cap) return false;
  SendJSON(res, 422,
           json{{"message", "Only the first " + std::to_string(cap) + " results are available."},
                {"documentation_url", documentation_url},
                {"status", "422"}});
  return true;
}

// Answers one page of items, with GitHub's Link header to the next and last;
// only the items of the page are turned into JSON.
template <typename Item>
void SendPage(const std::string& base, const httplib::Request& req, httplib::Response& res,
              const std::vector<Item>& items, const std::function<json(const Item&)>& to_json,
              const std::string& wrapper) {
  const PageAsked asked = PageOf(req);
  const int64_t per_page = asked.per_page, page = asked.page;
  const int64_t total = static_cast<int64_t>(items.size());
  const int64_t last = std::max<int64_t>((total + per_page - 1) / per_page, 1);
  json array = json::array();
  for (int64_t i = (page - 1) * per_page; i < std::min(total, page * per_page); ++i) {
    array.push_back(to_json(items[static_cast<size_t>(i)]));
  }
  const auto link_to = [&](int64_t p) {
    httplib::Params params = req.params;
    params.erase("page");
    params.emplace("page", std::to_string(p));
    std::string query;
    for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + k + "=" + v;
    return "<" + base + req.path + "?" + query + ">";
  };
  std::string link;
  if (page < last) link = link_to(page + 1) + "; rel=\"next\", " + link_to(last) + "; rel=\"last\"";
  if (page > 1) link += std::string(link.empty() ? "" : ", ") + link_to(1) + "; rel=\"first\"";
  if (!link.empty()) res.set_header("Link", link);
  if (wrapper.empty()) {
    SendJSON(res, 200, array);
  } else {
    SendJSON(res, 200, json{{"total_count", total}, {wrapper, array}});
  }
}

}  // namespace stw::fakehub

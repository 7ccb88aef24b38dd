#include "services/stowline-worker/metadata/documents.h"

#include <algorithm>
#include <utility>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "services/stowline-worker/metadata/raw_json.h"

namespace stw::metadata {
namespace {

std::string Path(std::string_view dir, int64_t number) {
  return std::string(dir) + "/" + std::to_string(number) + ".json";
}

// The number an address such as ".../issues/12" ends with.
std::optional<int64_t> NumberAt(std::string_view address) {
  const auto number = text::ParseDecimal(address.substr(address.rfind('/') + 1));
  if (!number || *number <= 0) return std::nullopt;
  return number;
}

void AppendItems(std::string& out, const Items& items, std::string_view indent) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out.append(indent).append("  ").append(items[i].text);
    out += i + 1 < items.size() ? ",\n" : "\n";
  }
  out.append(indent).append("]");
}

// A document's text: the same documents always give the same bytes.
std::string TextOf(const Document& doc) {
  std::string out;
  if (const auto* items = std::get_if<Items>(&doc)) {
    AppendItems(out, *items, "");
    return out + "\n";
  }
  const auto& object = std::get<Object>(doc);
  if (object.empty()) return "{}\n";
  out += "{\n";
  size_t i = 0;
  for (const auto& [name, value] : object) {
    out.append("  \"").append(name).append("\": ");
    if (const auto* items = std::get_if<Items>(&value)) {
      AppendItems(out, *items, "  ");
    } else {
      out += std::get<std::string>(value);
    }
    out += ++i < object.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

// Puts item into a list kept in id order, replacing the entry it updates.
void Upsert(Value& value, Item item) {
  if (!std::holds_alternative<Items>(value)) value = Items{};
  auto& items = std::get<Items>(value);
  const auto at = std::lower_bound(items.begin(), items.end(), item.id,
                                   [](const Item& e, int64_t id) { return e.id < id; });
  if (at != items.end() && at->id == item.id) {
    *at = std::move(item);
  } else {
    items.insert(at, std::move(item));
  }
}

}  // namespace

Placed PlaceOf(std::string_view item) {
  Placed out;
  const auto members = rawjson::Members(item);
  if (!members) return out;
  const auto number = [](std::string_view value) -> std::optional<int64_t> {
    const auto address = rawjson::String(value);
    return address ? NumberAt(*address) : std::nullopt;
  };
  for (const auto& [name, value] : *members) {
    if (name == "id") {
      out.id = rawjson::Integer(value).value_or(0);
    } else if (name == "updated_at") {
      out.updated_at = rawjson::String(value).value_or("");
    } else if (name == "url") {
      out.number = number(value);
    } else if (name == "issue_url") {
      out.issue = number(value);
    } else if (name == "pull_request_url") {
      out.pull = number(value);
    } else if (name == "pull_request") {
      out.pull_request = true;
    }
  }
  return out;
}

std::string_view NotAnArray(std::string_view body) {
  return rawjson::Valid(body) ? "the answer is JSON but not an array" : "the answer is not JSON";
}

std::optional<Items> ItemsOf(std::string_view array) {
  auto elements = rawjson::Elements(array);
  if (!elements) return std::nullopt;
  Items items;
  items.reserve(elements->size());
  for (const std::string_view element : *elements)
    items.push_back({PlaceOf(element).id, std::string(element)});
  return items;
}

Status Documents::Load(const Files& files) {
  for (const auto& [name, content] : files) {
    if (auto items = ItemsOf(content)) {
      docs_.emplace(name, std::move(*items));
      continue;
    }
    auto members = rawjson::Members(content);
    if (!members) return Fail(Errorf("{} is not a JSON list or object", text::Quote(name)));
    Object object;
    for (const auto& [member, value] : *members) {
      auto items = value.starts_with('[') ? ItemsOf(value) : std::nullopt;
      object.insert_or_assign(std::string(member),
                              items ? Value(std::move(*items)) : Value(std::string(value)));
    }
    docs_.emplace(name, std::move(object));
  }
  return Ok();
}

Files Documents::Save() const {
  Files files;
  for (const auto& [name, doc] : docs_) files.emplace(name, TextOf(doc));
  return files;
}

void Documents::Issue(const Placed& placed, std::string item) {
  if (!placed.number) return;
  if (placed.pull_request) {  // pull requests have their own files
    pull_numbers_.insert(*placed.number);
    return;
  }
  Doc(Path("issues", *placed.number), "issue")["issue"] = std::move(item);
}

void Documents::Pull(const Placed& placed, std::string item) {
  if (!placed.number) return;
  Value& pull = Doc(Path("pulls", *placed.number), "pull")["pull"];
  if (const auto* kept = std::get_if<std::string>(&pull); kept != nullptr && *kept == item) return;
  pull = std::move(item);
  changed_pulls_.insert(*placed.number);
}

void Documents::Comment(const Placed& placed, std::string item, bool pulls_kept) {
  if (!placed.issue) return;
  const int64_t number = *placed.issue;
  std::string path = Path("pulls", number);
  if (!docs_.contains(path)) {
    const std::string issue = Path("issues", number);
    if (!pulls_kept && pull_numbers_.contains(number)) return;
    if (docs_.contains(issue) || !pulls_kept) path = issue;
  }
  Upsert(Doc(path, path.starts_with("pulls") ? "pull" : "issue")["comments"],
         {placed.id, std::move(item)});
}

void Documents::ReviewComment(const Placed& placed, std::string item) {
  if (!placed.pull) return;
  Upsert(Doc(Path("pulls", *placed.pull), "pull")["review_comments"], {placed.id, std::move(item)});
}

void Documents::Reviews(int64_t number, Items items) {
  Doc(Path("pulls", number), "pull")["reviews"] = std::move(items);
}

void Documents::Whole(const std::string& name, Items items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.id < b.id; });
  docs_[name + ".json"] = std::move(items);
}

Object& Documents::Doc(const std::string& path, const char* main) {
  Document& doc = docs_[path];
  if (!std::holds_alternative<Object>(doc)) doc = Object{};
  auto& object = std::get<Object>(doc);
  object.try_emplace(main, std::string("null"));
  return object;
}

}  // namespace stw::metadata

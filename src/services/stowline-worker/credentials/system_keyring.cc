// The keychain over the Secret Service (libsecret). Only calls that never
// prompt are used: a search that also reports locked items, a store into
// the default collection once it is known to be unlocked, and deleting
// items found that way.
#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "services/stowline-worker/credentials/keyring.h"

namespace stw::credentials {
namespace {

const SecretSchema kSchema = {
    "stowline.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,  // entries made by other clients match too
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ListPtr = std::unique_ptr<GList, ListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Collects a libsecret failure.
class Failure {
 public:
  GError** out() { return &raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  Error error() {
    const ErrorPtr owned(std::exchange(raw_, nullptr));
    return Errorf("secret service: {}", owned ? owned->message : "unknown failure");
  }
  ~Failure() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

Error Locked() { return Error(ErrKeychainLocked); }

Result<ServicePtr> Connect() {
  Failure failure;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, failure.out()));
  if (failure || !service) return Fail(failure.error());
  return service;
}

TablePtr Attributes(const std::string& service, const std::string& account) {
  return TablePtr(secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                          account.c_str(), nullptr));
}

// Every matching item, locked ones included (a plain lookup would skip
// those and answer "not found" for a locked keychain).
Result<ListPtr> Search(SecretService* service, const std::string& name,
                       const std::string& account) {
  Failure failure;
  const TablePtr attributes = Attributes(name, account);
  ListPtr items(secret_service_search_sync(service, &kSchema, attributes.get(), SECRET_SEARCH_ALL,
                                           nullptr, failure.out()));
  if (failure) return Fail(failure.error());
  return items;
}

// Whether the worker wrote the item (another client's carries another
// schema, or none).
bool Own(SecretItem* item) {
  const std::unique_ptr<gchar, GFree> schema(secret_item_get_schema_name(item));
  return schema != nullptr && std::string_view(schema.get()) == kSchema.name;
}

// The item a read takes: the worker's own, else the newest of another
// client's, so a stale copy another tool left never hides the worker's.
SecretItem* Preferred(GList* items) {
  SecretItem* chosen = nullptr;
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (Own(item)) return item;
    if (chosen == nullptr || secret_item_get_modified(item) > secret_item_get_modified(chosen))
      chosen = item;
  }
  return chosen;
}

// The default collection, when it can be written without a prompt.
Result<CollectionPtr> Writable(SecretService* service) {
  Failure failure;
  CollectionPtr collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, failure.out()));
  if (failure) return Fail(failure.error());
  if (!collection) return Fail(Errorf("secret service: the keychain has no default collection"));
  if (secret_collection_get_locked(collection.get())) return Fail(Locked());
  return collection;
}

class SecretServiceKeyring : public Keyring {
 public:
  Result<std::string> Get(const std::string& name, const std::string& account) override {
    STW_ASSIGN_OR_RETURN(const ServicePtr service, Connect());
    STW_ASSIGN_OR_RETURN(const ListPtr items, Search(service.get(), name, account));
    if (!items) return Fail(Error(ErrKeychainNotFound));
    auto* item = Preferred(items.get());
    if (secret_item_get_locked(item)) return Fail(Locked());
    Failure failure;
    if (!secret_item_load_secret_sync(item, nullptr, failure.out())) return Fail(failure.error());
    const ValuePtr value(secret_item_get_secret(item));
    if (!value) return Fail(Locked());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  Status Set(const std::string& name, const std::string& account,
             const std::string& secret) override {
    STW_ASSIGN_OR_RETURN(const ServicePtr service, Connect());
    STW_TRY(Writable(service.get()));
    Failure failure;
    const TablePtr attributes = Attributes(name, account);
    const ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = name + " " + account;
    if (!secret_service_store_sync(service.get(), &kSchema, attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                   failure.out())) {
      return Fail(failure.error());
    }
    // The store replaced the worker's own item; what other clients wrote
    // under the same attributes goes, so that every reader sees this one.
    STW_ASSIGN_OR_RETURN(const ListPtr items, Search(service.get(), name, account));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (Own(item)) continue;
      if (secret_item_get_locked(item)) return Fail(Locked());
      if (!secret_item_delete_sync(item, nullptr, failure.out())) return Fail(failure.error());
    }
    return Ok();
  }

  Status Check() override {
    STW_ASSIGN_OR_RETURN(const ServicePtr service, Connect());
    STW_TRY(Writable(service.get()));
    return Ok();
  }

  Status Delete(const std::string& name, const std::string& account) override {
    STW_ASSIGN_OR_RETURN(const ServicePtr service, Connect());
    STW_ASSIGN_OR_RETURN(const ListPtr items, Search(service.get(), name, account));
    if (!items) return Fail(Error(ErrKeychainNotFound));
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) return Fail(Locked());
      Failure failure;
      if (!secret_item_delete_sync(item, nullptr, failure.out())) return Fail(failure.error());
    }
    return Ok();
  }
};

}  // namespace

std::shared_ptr<Keyring> SystemKeyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace stw::credentials

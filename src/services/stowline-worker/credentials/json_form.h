// The JSON forms of logins (private to credentials): the compact keychain
// entry and the indented credentials file, written as the file's readers
// and the keychain's other clients expect them byte for byte.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "services/stowline-worker/credentials/credential.h"

namespace stw::credentials {

// One entry of the file: a login and its backend.
struct Entry {
  Credential credential;
  Backend store = Backend::kFile;
};

struct Document {
  int64_t version = 1;
  std::map<std::string, Entry> credentials;  // sorted by key, byte order
};

// The keychain entry of a login: compact JSON of every field, tokens
// included.
std::string EncodeKeychainEntry(const Credential& credential);
// A keychain entry read back; an error when it is not one.
Result<Credential> DecodeKeychainEntry(std::string_view text);

// The file's text: two-space indentation, a final line end.
std::string EncodeDocument(const Document& document);
// The file's text read back; the error is the parser's or a member's of the
// wrong kind, in plain words.
Result<Document> DecodeDocument(std::string_view text);

}  // namespace stw::credentials

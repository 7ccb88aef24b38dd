// How many REST requests a reading made before it failed: its error carries
// them, so that a failed reading's requests are counted like a finished
// one's.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/errors/errors.h"

namespace stw::githubapi {

struct RequestsMade : ErrorPayload {
  explicit RequestsMade(int64_t count) : Count(count) {}
  int64_t Count;
};

// err, carrying count; its message unchanged.
inline Error WithRequestsMade(const Error& err, int64_t count) {
  return Error::WithPayload(std::make_shared<RequestsMade>(count), err.Message(), {err});
}

// The requests err says were made; none when it says nothing.
inline int64_t RequestsMadeBy(const Error& err) {
  const auto* made = As<RequestsMade>(err);
  return made != nullptr ? made->Count : 0;
}

}  // namespace stw::githubapi

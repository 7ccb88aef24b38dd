/*
 * Builds and searches trees of immutable error nodes. Constructors and factories allocate one node
 * and return a handle that shares it, so copies of an Error keep the same identity. Both forms of
 * Is walk the causes depth first, while Join folds a list into one parent node. A handle without a
 * node means no error, for which the accessors return empty values.
 */
#include "platform/errors/errors.h"

namespace stw {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  // Kept by address, not copied, so a sentinel must outlive the errors made from it.
  const Sentinel* sentinel = nullptr;
  std::shared_ptr<const ErrorPayload> payload;
};

Error::Error(const Sentinel& sentinel)
    : node_(
          std::make_shared<const Node>(Node{std::string(sentinel.Message()), {}, &sentinel, {}})) {}

Error Error::New(std::string message, std::vector<Error> causes) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::move(causes), nullptr, {}}));
}

Error Error::WithPayload(std::shared_ptr<const ErrorPayload> payload, std::string message,
                         std::vector<Error> causes) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(causes), nullptr, std::move(payload)}));
}

const std::string& Error::Message() const {
  // A reference is returned, so the no-error case needs a string that outlives the call.
  static const std::string kNoError;
  return node_ ? node_->message : kNoError;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return node_ ? node_->causes : kNone;
}

const Sentinel* Error::SentinelIdentity() const { return node_ ? node_->sentinel : nullptr; }

const ErrorPayload* Error::Payload() const { return node_ ? node_->payload.get() : nullptr; }

bool Is(const Error& err, const Sentinel& sentinel) {
  if (!err) return false;
  if (err.SentinelIdentity() == &sentinel) return true;
  if (const ErrorPayload* payload = err.Payload(); payload && payload->Is(sentinel)) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, sentinel)) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  // Two empty handles hold equal null pointers, so SameAs would call them a match without this
  // test.
  if (!err || !target) return false;
  if (err.SameAs(target)) return true;
  for (const auto& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> kept;
  std::string message;
  for (auto& err : errors) {
    if (!err) continue;
    // Testing kept rather than message gives a line even to an error whose text is empty.
    if (!kept.empty()) message += '\n';
    // The text must be copied before the move below empties err.
    message += err.Message();
    kept.push_back(std::move(err));
  }
  if (kept.empty()) return {};
  return Error::New(std::move(message), std::move(kept));
}

}  // namespace stw

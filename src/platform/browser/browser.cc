#include "platform/browser/browser.h"

#include <future>
#include <memory>
#include <thread>

#include "platform/process/process.h"
#include "platform/text/quote.h"

namespace stw::browser {
namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

Status Open(std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) {
    return Fail(Errorf("refusing to open {}: not an http(s) address", text::Quote(address)));
  }
  process::Options options;
  options.path = kOpener;
  options.args = {std::string(address)};  // one argument; no shell reads it
  options.env = process::InheritedEnvironment();
  options.drain = std::chrono::milliseconds(0);
  // The start is reported here; the opener's end (or the browser's, which
  // some openers become) is awaited on a thread of its own.
  auto started = std::make_shared<std::promise<Error>>();
  auto result = started->get_future();
  options.on_start = [started](int) { started->set_value(Error()); };
  std::thread([options, started]() mutable {
    const process::Outcome outcome = process::Run(Background(), options);
    if (outcome.start_error) started->set_value(outcome.start_error);
  }).detach();
  if (Error failed = result.get()) return Fail(failed);
  return Ok();
}

}  // namespace stw::browser

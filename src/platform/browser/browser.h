// Opens a web address in the person's browser through the desktop's URL
// opener (xdg-open), without waiting for the browser.
#pragma once

#include <functional>
#include <string_view>

#include "platform/errors/errors.h"

namespace stw::browser {

// Opens address when it is an http:// or https:// address; anything else
// (file:, javascript:, ...) is refused before any process starts. The
// opener runs detached: its end is awaited in the background, never here.
Status Open(std::string_view address);

// What opens an address; commands hold one so that tests and headless use
// can replace it.
using Opener = std::function<Status(std::string_view address)>;

}  // namespace stw::browser

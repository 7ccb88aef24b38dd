// The file extension of each archive format.
#pragma once

#include <string_view>

#include "services/stowline-worker/settings/format.h"

namespace stw::archive {

// "tar.gz" for a tarball, "bundle" for every other format.
std::string_view Extension(std::string_view format);

}  // namespace stw::archive

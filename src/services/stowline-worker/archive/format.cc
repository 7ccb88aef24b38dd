/*
 * Maps the tarball format to "tar.gz" and anything else to "bundle".
 */
#include "services/stowline-worker/archive/format.h"

namespace stw::archive {

std::string_view Extension(std::string_view format) {
  return format == settings::kTarball ? "tar.gz" : "bundle";
}

}  // namespace stw::archive

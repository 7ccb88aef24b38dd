// Filled in by the build (see cmake/version_info.cmake).
#pragma once

namespace stw::commands::version_info {

extern const char* const kStampedVersion;
extern const char* const kRevision;
extern const bool kModified;

}  // namespace stw::commands::version_info

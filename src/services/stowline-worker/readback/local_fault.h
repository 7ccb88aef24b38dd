// Whether a failure to read an archive back or to check it lies with this
// machine (its work directory is full, read-only or out of reach, it ran
// out of memory or descriptors) rather than with the archive: then the
// archive is unchecked, never damaged.
#pragma once

#include "platform/errors/errors.h"

namespace stw::readback {

// err, or anything it wraps, is a system call's failure for a local
// resource, or git's report of one (its messages are C-locale).
bool LocalFault(const Error& err);

}  // namespace stw::readback

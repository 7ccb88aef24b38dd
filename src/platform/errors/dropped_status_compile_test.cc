// Must not compile: the Status of Check is dropped.
#include "platform/errors/errors.h"

stw::Status Check() { return stw::Fail(stw::Errorf("failed")); }

void Caller() { Check(); }

/*
 * Error::New makes each text a new TextError with its own identity.
 */
#include "pkg/errors/error.h"

namespace varndb {

Error Error::New(std::string text) { return Make<TextError>(std::move(text)); }

}  // namespace varndb

/*
 * Builds and walks a chain of errors linked by cause_, from the outermost context down to the root
 * failure.
 */
#include "base/error.h"

namespace base {

std::string Error::Text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // An empty kind means none, so it matches nothing, not even an empty argument.
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

Error Error::Wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

}  // namespace base

#pragma once
// Helpers of the status route, for its tests.

#include <string>
#include <string_view>

namespace kestrune::ui {

// url with the password of its userinfo replaced by "xxxxx"; any other text
// as it is.
std::string maskUserinfo(std::string_view url);

}  // namespace kestrune::ui

#pragma once
// How the core hands application events to the UI: an event name and the
// payload's compact JSON text. The window layer supplies the function.
#include <functional>
#include <string>
#include <string_view>

#include "flash_client/result.hpp"

namespace station {

using EmitFn = std::function<maelo::Result<void>(std::string_view event, std::string payload_json)>;

}  // namespace station

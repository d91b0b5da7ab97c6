#pragma once
// The introspection document of the daemon's object.
#include <cstddef>
#include <string>

namespace maelo {

// The introspection text of FlashInterface at indentation `level`.
std::string flash_interface_introspection(std::size_t level);
// The whole Introspect answer for the object.
std::string object_introspection();

}  // namespace maelo

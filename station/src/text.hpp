#pragma once
// UTF-8 helpers for bytes that come from outside (tool output, sockets,
// environment): checked, or decoded with U+FFFD for each invalid sequence.
#include <string>
#include <string_view>

namespace station {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences each become U+FFFD, the way a lossy decoder reports them.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space (White_Space property) from both ends.
std::string_view trim_unicode_space(std::string_view text);
// Byte length of the Unicode white-space character that starts `text`; 0 when none does.
std::size_t unicode_space_length(std::string_view text);

}  // namespace station


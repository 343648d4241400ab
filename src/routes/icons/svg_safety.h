// The test that keeps pictures with active content out of the icon cache:
// script elements, event-handler attributes and "javascript:" addresses.
#pragma once

#include <string_view>

namespace routes::icons {

// True when the text holds, in any letter case, "<script", "javascript:", or
// "on" followed by letters, optional white space and "=" (onload=, onLoad =).
bool has_unsafe_content(std::string_view text);

}  // namespace routes::icons

#pragma once

// Small helpers for ASCII text as devices and servers write it.

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::ascii {

// ASCII white space as Python's str.strip sees it: space, \t \n \v \f \r and 0x1C to 0x1F.
bool is_space(char c);
// `text` without leading and trailing white space.
std::string_view strip(std::string_view text);
// The lines of `text`, split at "\n", each without a trailing "\r". Empty text has no
// lines; text that ends in "\n" has an empty last line.
std::vector<std::string_view> lines_of(std::string_view text);
// True for one or more ASCII digits and nothing else.
bool digits(std::string_view text);
// Equal but for the case of ASCII letters.
bool iequal(std::string_view a, std::string_view b);
// A name or value of a form or a URL's query decoded: '+' is a space, %XX a byte (either case);
// an escape without two hex digits stays as written.
std::string form_decode(std::string_view text);

}  // namespace kestrova::ascii

// %q: a text in double quotes with escapes, as the option errors print it.
#pragma once

#include <string>
#include <string_view>

namespace vardek {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escaped, other control bytes
// and bytes that are not valid UTF-8 as \xNN, non-printable code points as
// \uNNNN or \UNNNNNNNN, printable UTF-8 kept as it is.
std::string quote(std::string_view text);

}  // namespace vardek

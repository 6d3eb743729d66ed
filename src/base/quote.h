// Two printed forms of a text that may hold any bytes: %q, in double quotes
// with escapes, as the option errors print it; and the escaped form in which
// every printed line carries text from outside (user names, entries, server
// and driver texts). Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vardek {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escaped, other control bytes
// and bytes that are not valid UTF-8 as \xNN, non-printable code points as
// \uNNNN or \UNNNNNNNN, printable UTF-8 kept as it is.
std::string quote(std::string_view text);

// text as a line may carry it: the control characters C0 and DEL as \a \b
// \t \n \v \f \r or \xNN, the C1 control characters (U+0080 to U+009F) as
// \u00NN, a byte that is not part of valid UTF-8 as \xNN, and the backslash
// as \\; everything else, valid UTF-8 included, as it is. So no outside text
// can end a line, start a forged one or move a terminal's cursor, and the
// escaped form reads back to the bytes it came from. Only printed forms are
// escaped: stored documents and Redis commands keep the bytes as they came.
std::string escaped(std::string_view text);

}  // namespace vardek

// Text rules the slot record and the option parser share: white-space
// trimming and double-quoted escaping of arbitrary bytes for messages.
#pragma once

#include <string>
#include <string_view>

// Removes characters with the Unicode White_Space property from both ends of
// UTF-8 text. An invalid UTF-8 byte is not white space and stops the trim.
std::string_view trimSpace(std::string_view text);

// Double-quoted, escaped form of arbitrary bytes: \" and \\, the C escapes
// \a \b \f \n \r \t \v, \xHH for other control characters and for each byte
// that is not valid UTF-8, \uHHHH or \UHHHHHHHH for non-printable characters,
// and printable characters (ASCII or not) as they are.
std::string quote(std::string_view text);

// Addresses as the system shows them: a password written into an address is
// never printed as it stands, whatever shape the address has and whether or
// not it could be parsed.
//
// One rule for every address (-m, -i, -x, -r): the text between the scheme's
// "://" (or the start, when the address does not begin with a scheme and
// "://") and the last "@" is the user information; from its first ":" on it
// is the password, shown as "xxxxx". Nothing else is touched. The last "@" is
// taken because a password may hold an unescaped "@", "/", "?" or "#": an
// address whose path or query holds an "@" is therefore masked up to that
// "@", which hides more than the password but never shows it.
//
// host:port is split once for every store and report that dials one
// (splitHostPort); each caller keeps its own rules for a missing port, a
// default port and what a host or a port may hold, and its own error texts.
//
// Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vardek {

// The address with its password shown as "xxxxx" ("https://u:secret@h/" gives
// "https://u:xxxxx@h/"); unchanged when it holds no password.
std::string maskedAddress(std::string_view address);

// text with every copy of address in it masked, and every copy of the
// address's user information with its password and "@" ("u:secret@") shown as
// "u:xxxxx@"; the rest of text stays byte for byte. For error texts that may
// quote an address or its credentials.
std::string maskedText(std::string_view text, std::string_view address);

// text with every copy of secret, as given and percent-encoded (both the
// plain and the query form), shown as "xxxxx"; unchanged when secret is
// empty. For error texts of servers and drivers, which may quote a password
// that was sent to them. A copy inside a longer word is not one: the
// password "e" leaves "authentication" as it is, but not "'e'" or ":e@".
std::string maskedSecret(std::string_view text, std::string_view secret);

// address with the value of every query parameter whose name is in names
// shown as "xxxxx" ("http://h:8086/?db=x&p=pw" with {"p"} gives
// "http://h:8086/?db=x&p=xxxxx"); the rest stays byte for byte. The query is
// what follows the first "?", up to a "#".
std::string maskedQuery(std::string_view address, std::initializer_list<std::string_view> names);

// An InfluxDB address as every printed form shows it: the password of its
// user information and the values of its query parameters u and p
// (InfluxDB's query authentication, which is still sent) as "xxxxx".
std::string maskedInfluxAddress(std::string_view address);

// The two halves of a host:port.
struct HostPort {
  std::string_view host;   // before the last colon, without the brackets of "[::1]"
  std::string_view port;   // after the last colon; may be empty
  bool bracketed = false;  // the host was written in brackets
};

// Splits address at its last colon: "[::1]:6379" gives "::1" and "6379",
// "db:27017" gives "db" and "27017". False, with *out untouched, when the
// address holds no colon. Nothing else is checked.
bool splitHostPort(std::string_view address, HostPort* out);

// The number of a port written in decimal: one to five ASCII digits (leading
// zeros allowed) with a value of at most 65535; zero is a number here, and a
// caller that cannot dial it refuses it. False, with *out untouched, for
// anything else (an empty text, a sign, a service name, 65536).
bool portNumber(std::string_view text, int* out);

}  // namespace vardek

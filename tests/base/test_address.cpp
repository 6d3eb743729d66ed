// The one password mask of every address the system prints: address shapes
// that parse and shapes that do not, with passwords of one letter, a common
// word and characters that need escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address.h"

namespace vardek {
namespace {

// Every "{pw}" in text replaced by pw.
std::string fill(std::string text, const std::string& pw) {
  for (size_t at = text.find("{pw}"); at != std::string::npos; at = text.find("{pw}", at)) {
    text.replace(at, 4, pw);
    at += pw.size();
  }
  return text;
}

const std::vector<std::string> kPasswords = {
    "e",   "p",     "x",       "secret", "password", "S3cretPW", "p@ss",
    "p:w", "pa#ss", "S3c/ret", "pa?ss",  "p%40ss",   "a b",      "",
};

// The address shows "xxxxx" in place of its password, and nothing else
// changes, whatever the password and whether or not the address would parse.
TEST(MaskedAddress, PasswordOfEveryShapeIsMasked) {
  const std::vector<std::string> shapes = {
      "mongodb://alice:{pw}@127.0.0.1:27391",
      "mongdb://alice:{pw}@127.0.0.1:27391",
      "mongodb+srv://alice:{pw}@cluster.example.org/db",
      "mongodb//alice:{pw}@127.0.0.1:27391",
      "alice:{pw}@h1,h2:27019/mail?authSource=admin",
      "http://bob:{pw}@influx.example.org:8086/x?y=1",
      "HTTPS://bob:{pw}@h",
      "bob:{pw}@127.0.0.1:38611",
      "//bob:{pw}@h:1984",
  };
  for (const std::string& shape : shapes) {
    for (const std::string& pw : kPasswords) {
      SCOPED_TRACE(fill(shape, pw));
      EXPECT_EQ(maskedAddress(fill(shape, pw)), fill(shape, "xxxxx"));
    }
  }
}

TEST(MaskedAddress, AddressWithoutPasswordStays) {
  for (const std::string address :
       {"", "127.0.0.1:6379", "mongodb://127.0.0.1:27018", "mongodb://alice@h/db", "bob@h:1984",
        "http://h/path@with:colon", "h:8086", "[::1]:1984", "http://h:8086/write?db=x"}) {
    EXPECT_EQ(maskedAddress(address), address);
  }
}

// An "@" in a path or query after the password is taken for the end of the
// user information: more is hidden, the password never shown.
TEST(MaskedAddress, AnAtSignAfterTheHostHidesMoreNeverLess) {
  EXPECT_EQ(maskedAddress("http://u:pw@h/x@y"), "http://u:xxxxx@y");
  EXPECT_EQ(maskedAddress("mongodb://u:pw@h/?replicaSet=a@b"), "mongodb://u:xxxxx@b");
}

// In a message, only copies of the address and of its user information with
// the password are masked; the rest of the message stays byte for byte, also
// when the password is one of its letters.
TEST(MaskedText, MasksTheAddressAndItsCredentialsOnly) {
  struct Case {
    std::string text, address, want;
  };
  const std::vector<Case> cases = {
      {"mongodb address: unsupported scheme in mongdb://alice:e@h:1", "mongdb://alice:e@h:1",
       "mongodb address: unsupported scheme in mongdb://alice:xxxxx@h:1"},
      {"Unsupported authentication mechanism e", "mongodb://alice:e@h",
       "Unsupported authentication mechanism e"},
      {"Unsupported value for https://x", "mongodb://alice:p@h", "Unsupported value for https://x"},
      {"auth failed for alice:secret@h and alice:secret@h", "mongodb://alice:secret@h",
       "auth failed for alice:xxxxx@h and alice:xxxxx@h"},
      {"dial tcp bob:S3c/ret@h:1: refused", "bob:S3c/ret@h:1", "dial tcp bob:xxxxx@h:1: refused"},
      {"secret is a word", "mongodb://alice:secret@h", "secret is a word"},
      {"no password in alice@h", "mongodb://alice@h", "no password in alice@h"},
      {"", "mongodb://alice:secret@h", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedText(c.text, c.address), c.want) << c.text;
}

// The split alone, at the last colon; what a host or a port may hold is each
// caller's rule.
TEST(SplitHostPort, AtTheLastColonBracketsOff) {
  struct Case {
    std::string address;
    bool split;
    std::string host;
    std::string port;
    bool bracketed;
  };
  const Case cases[] = {
      {"db:27017", true, "db", "27017", false}, {"[::1]:6379", true, "::1", "6379", true},
      {"::1:6379", true, "::1", "6379", false}, {":1984", true, "", "1984", false},
      {"host:", true, "host", "", false},       {"[]:1", true, "", "1", true},
      {"[::1]x:1", true, "[::1]x", "1", false}, {"host:bbd", true, "host", "bbd", false},
      {"host", false, "", "", false},           {"", false, "", "", false},
  };
  for (const Case& c : cases) {
    HostPort hp{"untouched", "untouched", false};
    EXPECT_EQ(splitHostPort(c.address, &hp), c.split) << c.address;
    EXPECT_EQ(hp.host, c.split ? c.host : "untouched") << c.address;
    EXPECT_EQ(hp.port, c.split ? c.port : "untouched") << c.address;
    EXPECT_EQ(hp.bracketed, c.bracketed) << c.address;
  }
}

// Decimal port numbers only, within 16 bits; every store and report applies
// its own further rules (a zero, a service name) on top.
TEST(PortNumber, DecimalWithinSixteenBits) {
  struct Case {
    std::string text;
    bool number;
    int value;
  };
  const Case cases[] = {
      {"6379", true, 6379}, {"0", true, 0},      {"65535", true, 65535}, {"06379", true, 6379},
      {"65536", false, 0},  {"99999", false, 0}, {"000001", false, 0},   {"", false, 0},
      {"+80", false, 0},    {"-1", false, 0},    {"8o", false, 0},       {"bbd", false, 0},
      {" 80", false, 0},    {"٣", false, 0},
  };
  for (const Case& c : cases) {
    int got = -7;
    EXPECT_EQ(portNumber(c.text, &got), c.number) << c.text;
    EXPECT_EQ(got, c.number ? c.value : -7) << c.text;
  }
}

// A password quoted by a server or driver is masked as given and in both
// percent-encoded forms, wherever it stands as a word of its own; inside a
// longer word it is not a copy, so a one-letter password leaves texts
// readable.
TEST(MaskedSecret, CopiesAsGivenAndEncoded) {
  struct Case {
    std::string text, secret, want;
  };
  const Case cases[] = {
      {"ERR unknown command 'AUTH', with args beginning with: 'Hunter2Secret'", "Hunter2Secret",
       "ERR unknown command 'AUTH', with args beginning with: 'xxxxx'"},
      {"auth failed for alice:S3cret!@db", "S3cret!", "auth failed for alice:xxxxx@db"},
      {"uri mongodb://alice:S3cret%21@db", "S3cret!", "uri mongodb://alice:xxxxx@db"},
      {"p=a+b and p=a%20b and a b", "a b", "p=xxxxx and p=xxxxx and xxxxx"},
      {"pw pw pw", "pw", "xxxxx xxxxx xxxxx"},
      {"Unsupported authentication mechanism", "e", "Unsupported authentication mechanism"},
      {"bad password 'e'", "e", "bad password 'xxxxx'"},
      {"user@host", "@host", "userxxxxx"},  // an edge that is no letter needs no boundary
      {"nothing here", "", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedSecret(c.text, c.secret), c.want) << c.text;
}

TEST(MaskedQuery, NamedParametersOnly) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"http://influx:8086/?u=admin&p=TopSecret", "http://influx:8086/?u=xxxxx&p=xxxxx"},
      {"http://influx:8086?db=x&p=Top%26Secret&rp=", "http://influx:8086?db=x&p=xxxxx&rp="},
      {"http://influx:8086/?pp=1&up=2&p=3#p=4", "http://influx:8086/?pp=1&up=2&p=xxxxx#p=4"},
      {"http://influx:8086/?p", "http://influx:8086/?p"},  // no value to hide
      {"http://influx:8086/?p=", "http://influx:8086/?p=xxxxx"},
      {"http://influx:8086/", "http://influx:8086/"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedQuery(c.address, {"u", "p"}), c.want) << c.address;
}

}  // namespace
}  // namespace vardek

// The -once record of a user's list: how many copies of each text earlier
// passes stored and deleted, so that the next pass numbers the copies left in
// the list from there (the occurrence of stores/mongo_login.h's onceId), and a
// copy stored before is never taken for the same copy stored again.
//
// The record is a hash of its own, kOncePrefix followed by the user name (on
// a Redis Cluster "{<slot tag>}" of the user's slot between them, as the
// lease's key, so that it shares the list's node and slot). Its field is a
// text's digest (onceDigest: 16 hex digits, the first 8 bytes of the text's
// SHA-1, which a script computes alike), its value the occurrence number the
// next copy of that text gets: the copies stored and deleted so far.
//
// A page's deletions go out as one script (onceDeleteCommand) that removes
// the copies and writes the record in one atomic step on the list's node: a
// deletion that never ran leaves the record as it was, so the copies still
// listed are numbered as before and a copy stored twice is refused again,
// and a deletion that ran has moved the numbering past what it deleted. The
// script keeps a text's field only while a copy of it is left in the list
// (its head included), and drops every field whose text is gone; a list
// longer than kOnceScanLimit after the deletions is not looked through, and
// the fields of the texts deleted are then kept whatever is left, to be
// dropped by a later pass that leaves the list shorter. A field only grows:
// a value lower than the one recorded (a copy that lost its lease writing
// late) leaves it as it is. The record carries the list's expiry; it goes
// with the list's last entry.
//
// A pass reads the record with its first page (onceReadCommand, in the same
// write as the page's read). Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "stores/redis.h"

namespace vardek {

inline constexpr std::string_view kOncePrefix = "vardek:once:";

// The most entries a list may hold after a page's deletions for the script
// to look through it: beyond, the fields of the texts deleted are kept.
inline constexpr int64_t kOnceScanLimit = 1000;

// The key of user's record: kOncePrefix and the user, with the slot tag of
// the user's slot between them on a cluster.
std::string onceRecordKey(const std::string& user, bool cluster);

// A text's field in the record.
std::string onceDigest(std::string_view text);

// The record, read whole.
std::vector<std::string> onceReadCommand(const RedisConn& link, const std::string& user);

// The record's reply: each field with its value. A missing record is empty.
Error onceRecordReply(const RedisResult& r, std::unordered_map<std::string, uint32_t>* out);

// One text of a page to delete: its copies, and the occurrence number of its
// next copy once they are gone (0: a text that has no number, a malformed
// entry, which the record leaves out).
struct OnceDeletion {
  std::string text;
  int64_t copies = 0;
  uint32_t next = 0;
};

// The script that deletes the copies (the first from the head, as LREM does)
// and writes the record, with the list's expiry in whole seconds. Its reply
// is the count of elements deleted (replyCount).
std::vector<std::string> onceDeleteCommand(const RedisConn& link, const std::string& user,
                                           const std::string& ttl,
                                           const std::vector<OnceDeletion>& deletions);

// True for a command made by onceDeleteCommand.
bool isOnceDelete(const std::vector<std::string>& cmd);

}  // namespace vardek

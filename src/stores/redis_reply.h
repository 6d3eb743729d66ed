// A reply of the Redis server and its conversions to what the workers read:
// a text, an integer, a list of texts. A conversion passes the command's own
// error on first, so a caller checks one error for both the command and the
// shape of its answer.
//
// A RedisReply owns its hiredis reply and is moved, never copied. The
// conversions are pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "stores/redis_error.h"

struct redisReply;

namespace vardek {

// One reply of the server; owns the hiredis reply. Empty when the command failed.
class RedisReply {
 public:
  RedisReply() = default;
  explicit RedisReply(redisReply* r);
  RedisReply(RedisReply&&) noexcept;
  RedisReply& operator=(RedisReply&&) noexcept;
  RedisReply(const RedisReply&) = delete;
  RedisReply& operator=(const RedisReply&) = delete;
  ~RedisReply();

  const redisReply* get() const { return reply_; }

 private:
  redisReply* reply_ = nullptr;
};

// A reply with the error of its command.
struct [[nodiscard]] RedisResult {
  RedisReply reply;
  Error err;
  // The command went out, at least in part: when err is a failure of the
  // connection, the server may have carried the command out all the same.
  bool sent = false;
};

// Reply as text: the error passed on; null reply -> the null-reply error;
// bulk or simple string -> its text; error reply -> that error; else a type error.
Error replyText(const RedisResult& r, std::string* out);
// Reply as integer: the error passed on; error reply -> that error; else a type error.
Error replyInteger(const RedisResult& r, int64_t* out);
// Reply as list of texts: an array of bulk strings, null elements as "".
Error replyList(const RedisResult& r, std::vector<std::string>* out);

// The replies of the commands the workers send, each held to the one shape
// its command answers with; any other kind is a protocol error, "<command>:
// unexpected <kind> reply" (kRedisType), never a value taken for another: a
// "+OK" or "+QUEUED" from a proxy or from a connection left inside MULTI is
// no user name and no count. The command's own error (an error reply
// included) comes first.
//
// SPOP: a bulk string, or nil (the null-reply error: the set is empty).
Error replyPopped(const RedisResult& r, std::string_view command, std::string* out);
// LRANGE: an array of bulk strings (null elements as "", as replyList).
Error replyStrings(const RedisResult& r, std::string_view command, std::vector<std::string>* out);
// LREM, SADD, EXPIRE, SCARD: an integer.
Error replyCount(const RedisResult& r, std::string_view command, int64_t* out);

// The protocol error of a reply of kind type (a hiredis REDIS_REPLY_*) that
// command does not answer with.
Error unexpectedReply(std::string_view command, int type);

// The error of an error reply: its text, as the server wrote it (kRedisServer).
Error serverReplyError(const redisReply* r);

}  // namespace vardek

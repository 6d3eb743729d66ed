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
struct RedisResult {
  RedisReply reply;
  Error err;
};

// Reply as text: the error passed on; null reply -> the null-reply error;
// bulk or simple string -> its text; error reply -> that error; else a type error.
Error replyText(const RedisResult& r, std::string* out);
// Reply as integer: the error passed on; error reply -> that error; else a type error.
Error replyInteger(const RedisResult& r, int64_t* out);
// Reply as list of texts: an array of bulk strings, null elements as "".
Error replyList(const RedisResult& r, std::vector<std::string>* out);

// The error of an error reply: its text, as the server wrote it (kRedisServer).
Error serverReplyError(const redisReply* r);

}  // namespace vardek

// Fuzz target of the Redis reply conversions: the two general ones and the
// strict ones of the workers' commands. The input is fed to hiredis's own
// protocol reader, as bytes from the server would be; every reply it gives
// is converted every way and checked against the rules of each conversion.
// A failed command's error must pass through unchanged.
#pragma once

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "stores/redis_reply.h"

namespace vardek::fuzz {

inline void checkText(const redisReply* rep, const RedisResult& r) {
  std::string text = "untouched";
  Error err = replyText(r, &text);
  switch (rep->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      FUZZ_CHECK(err.ok());
      FUZZ_CHECK(text == std::string(rep->str, rep->len));
      return;
    case REDIS_REPLY_NIL:
      FUZZ_CHECK(isNilError(err));
      break;
    case REDIS_REPLY_ERROR:
      FUZZ_CHECK(!err.ok() && err.code() == kRedisServer);
      FUZZ_CHECK(err.message() == std::string(rep->str, rep->len));
      break;
    default:
      FUZZ_CHECK(!err.ok() && err.code() == kRedisType);
  }
  FUZZ_CHECK(text == "untouched");
}

inline void checkList(const redisReply* rep, const RedisResult& r) {
  std::vector<std::string> list{"untouched"};
  Error err = replyList(r, &list);
  switch (rep->type) {
    case REDIS_REPLY_ARRAY: {
      bool allTexts = true;
      for (size_t i = 0; i < rep->elements; ++i) {
        const int t = rep->element[i]->type;
        allTexts = allTexts && (t == REDIS_REPLY_STRING || t == REDIS_REPLY_NIL);
      }
      if (!allTexts) {
        FUZZ_CHECK(!err.ok() && err.code() == kRedisType);
        break;
      }
      FUZZ_CHECK(err.ok());
      FUZZ_CHECK(list.size() == rep->elements);
      for (size_t i = 0; i < rep->elements; ++i) {
        const redisReply* e = rep->element[i];
        FUZZ_CHECK(list[i] ==
                   (e->type == REDIS_REPLY_NIL ? std::string() : std::string(e->str, e->len)));
      }
      return;
    }
    case REDIS_REPLY_NIL:
      FUZZ_CHECK(isNilError(err));
      break;
    case REDIS_REPLY_ERROR:
      FUZZ_CHECK(!err.ok() && err.code() == kRedisServer);
      FUZZ_CHECK(err.message() == std::string(rep->str, rep->len));
      break;
    default:
      FUZZ_CHECK(!err.ok() && err.code() == kRedisType);
  }
  FUZZ_CHECK(list.size() == 1 && list[0] == "untouched");
}

// The strict conversions take only their command's kind (an error reply
// and, for SPOP, nil aside); anything else is a kRedisType error that names
// the command.
inline void checkStrict(const redisReply* rep, const RedisResult& r) {
  const bool serverError = rep->type == REDIS_REPLY_ERROR;
  std::string text;
  const Error popped = replyPopped(r, "spop", &text);
  if (rep->type == REDIS_REPLY_STRING) {
    FUZZ_CHECK(popped.ok() && text == std::string(rep->str, rep->len));
  } else if (rep->type == REDIS_REPLY_NIL) {
    FUZZ_CHECK(isNilError(popped));
  } else if (!serverError) {
    FUZZ_CHECK(popped.code() == kRedisType && popped.message().starts_with("spop: unexpected "));
  }
  int64_t n = 0;
  const Error counted = replyCount(r, "lrem", &n);
  if (rep->type == REDIS_REPLY_INTEGER) {
    FUZZ_CHECK(counted.ok() && n == rep->integer);
  } else if (!serverError) {
    FUZZ_CHECK(counted.code() == kRedisType && counted.message().starts_with("lrem: unexpected "));
  }
  std::vector<std::string> list;
  const Error listed = replyStrings(r, "lrange", &list);
  const Error general = replyList(r, &list);
  if (rep->type == REDIS_REPLY_ARRAY) {
    FUZZ_CHECK(listed.ok() == general.ok());
  } else if (!serverError) {
    FUZZ_CHECK(listed.code() == kRedisType && listed.message().starts_with("lrange: unexpected "));
  }
  if (serverError) {
    for (const Error* e : {&popped, &counted, &listed}) {
      FUZZ_CHECK(e->code() == kRedisServer && e->message() == std::string(rep->str, rep->len));
    }
  }
}

// hiredis 0.14 allocates the element table of an array as soon as it reads
// the header, for whatever count the header claims ("*1111111111\r\n" asks
// for 8 GB). The Redis server is trusted not to send that, so inputs that
// could hold such a header (a '*' followed by five or more digits, wherever
// it stands) are skipped instead of running the fuzzer out of memory.
inline bool claimsHugeArray(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '*') continue;
    size_t j = i + 1;
    if (j < size && data[j] == '-') ++j;
    size_t digits = 0;
    while (j + digits < size && data[j + digits] >= '0' && data[j + digits] <= '9') ++digits;
    if (digits >= 5) return true;
  }
  return false;
}

inline void fuzzOneRedisReply(const uint8_t* data, size_t size) {
  if (claimsHugeArray(data, size)) return;
  redisReader* reader = redisReaderCreate();
  FUZZ_CHECK(reader != nullptr);
  redisReaderFeed(reader, reinterpret_cast<const char*>(data), size);
  for (int n = 0; n < 64; ++n) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader, &raw) != REDIS_OK || raw == nullptr) break;
    RedisResult r{RedisReply(static_cast<redisReply*>(raw)), Error()};
    checkText(r.reply.get(), r);
    checkList(r.reply.get(), r);
    checkStrict(r.reply.get(), r);

    // The command's own error wins over whatever reply came with it.
    const Error failed("read tcp: connection reset", kRedisConn);
    RedisResult f{std::move(r.reply), failed};
    std::string text;
    std::vector<std::string> list;
    Error e1 = replyText(f, &text);
    Error e2 = replyList(f, &list);
    FUZZ_CHECK(e1.code() == kRedisConn && e1.message() == failed.message());
    FUZZ_CHECK(e2.code() == kRedisConn && e2.message() == failed.message());
  }
  redisReaderFree(reader);
}

}  // namespace vardek::fuzz

/*
 * Turns a hiredis reply into a text, an integer or a list of texts, or into an Error whose code
 * tells a null reply, a wrong type and a server error apart. The conversions look at the command's
 * own error first, then at a missing reply, and only then at the reply's type. On failure they
 * return before writing to the caller's output, which keeps its old value. The reply pointers
 * passed between the helpers are borrowed from the RedisResult and last only as long as it does.
 */
#include "stores/redis_reply.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include <utility>

namespace vardek {
namespace {

// Used for error messages only; a type outside these six, such as a RESP3 map, reads "unknown".
const char* kindName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "simple string";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

Error nilError() {
  return Error("redis: nil returned", kRedisNil);
}

Error typeError(const char* want, int got) {
  return Error(std::string("redis: unexpected reply type for ") + want + ", got " + kindName(got),
               kRedisType);
}

// The reply of r to convert: r's error first, then a missing reply.
Error replyOf(const RedisResult& r, const redisReply** out) {
  if (!r.err.ok()) return r.err;
  if (r.reply.get() == nullptr) return Error("redis: no reply", kRedisType);
  *out = r.reply.get();
  return Error();
}

// The elements of an array reply as texts, null elements as "".
Error elementTexts(const redisReply* array, std::vector<std::string>* out) {
  // Filled apart from out, so a bad element halfway through leaves the caller's list as it was.
  std::vector<std::string> list;
  list.reserve(array->elements);
  for (size_t i = 0; i < array->elements; ++i) {
    const redisReply* e = array->element[i];
    if (e->type == REDIS_REPLY_NIL) {
      list.emplace_back();
    } else if (e->type == REDIS_REPLY_STRING) {
      // Built with the length, since a bulk string may hold zero bytes that a plain C string would
      // stop at.
      list.emplace_back(e->str, e->len);
    } else {
      return typeError("list element", e->type);
    }
  }
  *out = std::move(list);
  return Error();
}

// r's reply once its error, an error reply and the null reply are told.
Error replyOfKind(const RedisResult& r, std::string_view command, int want,
                  const redisReply** out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  // Tested before the wanted type, or the server's message would be lost behind "unexpected error
  // reply".
  if (rep->type == REDIS_REPLY_ERROR) return serverReplyError(rep);
  if (rep->type != want) return unexpectedReply(command, rep->type);
  *out = rep;
  return Error();
}

}  // namespace

Error unexpectedReply(std::string_view command, int type) {
  return Error(fmt::format("{}: unexpected {} reply", command, kindName(type)), kRedisType);
}

Error replyPopped(const RedisResult& r, std::string_view command, std::string* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  // Nil is picked out here because replyOfKind, asked for a string, would report it as a type
  // error.
  if (rep->type == REDIS_REPLY_NIL) return nilError();
  if (Error e = replyOfKind(r, command, REDIS_REPLY_STRING, &rep); !e.ok()) return e;
  out->assign(rep->str, rep->len);
  return Error();
}

Error replyStrings(const RedisResult& r, std::string_view command, std::vector<std::string>* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOfKind(r, command, REDIS_REPLY_ARRAY, &rep); !e.ok()) return e;
  // Checked ahead of elementTexts so that the error names the command: an integer element under
  // "pop" gives "pop: unexpected integer in an array reply".
  for (size_t i = 0; i < rep->elements; ++i) {
    const int type = rep->element[i]->type;
    if (type != REDIS_REPLY_STRING && type != REDIS_REPLY_NIL) {
      return Error(fmt::format("{}: unexpected {} in an array reply", command, kindName(type)),
                   kRedisType);
    }
  }
  return elementTexts(rep, out);
}

Error replyCount(const RedisResult& r, std::string_view command, int64_t* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOfKind(r, command, REDIS_REPLY_INTEGER, &rep); !e.ok()) return e;
  *out = rep->integer;
  return Error();
}

Error serverReplyError(const redisReply* r) {
  // Reads str and len, so r must be an error reply and not null.
  return Error(std::string(r->str, r->len), kRedisServer);
}

RedisReply::RedisReply(redisReply* r) : reply_(r) {}

// The source is left null, so exactly one of the two frees the reply.
RedisReply::RedisReply(RedisReply&& o) noexcept : reply_(std::exchange(o.reply_, nullptr)) {}

RedisReply& RedisReply::operator=(RedisReply&& o) noexcept {
  // Without this test a self-move would free the reply and then store the freed pointer again.
  if (this != &o) {
    if (reply_ != nullptr) freeReplyObject(reply_);
    reply_ = std::exchange(o.reply_, nullptr);
  }
  return *this;
}

RedisReply::~RedisReply() {
  if (reply_ != nullptr) freeReplyObject(reply_);
}

Error replyText(const RedisResult& r, std::string* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  switch (rep->type) {
    case REDIS_REPLY_NIL:
      return nilError();
    case REDIS_REPLY_STRING:
    // A simple string counts as text here, so "+OK" gives "OK", while replyPopped refuses it.
    case REDIS_REPLY_STATUS:
      out->assign(rep->str, rep->len);
      return Error();
    case REDIS_REPLY_ERROR:
      return serverReplyError(rep);
    default:
      return typeError("text", rep->type);
  }
}

Error replyInteger(const RedisResult& r, int64_t* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  if (rep->type == REDIS_REPLY_ERROR) return serverReplyError(rep);
  if (rep->type != REDIS_REPLY_INTEGER) return typeError("integer", rep->type);
  *out = rep->integer;
  return Error();
}

Error replyList(const RedisResult& r, std::vector<std::string>* out) {
  const redisReply* rep = nullptr;
  if (Error e = replyOf(r, &rep); !e.ok()) return e;
  switch (rep->type) {
    // A nil is an error, not an empty list; an array of no elements succeeds and empties out.
    case REDIS_REPLY_NIL:
      return nilError();
    case REDIS_REPLY_ERROR:
      return serverReplyError(rep);
    case REDIS_REPLY_ARRAY:
      return elementTexts(rep, out);
    default:
      return typeError("list of texts", rep->type);
  }
}

}  // namespace vardek

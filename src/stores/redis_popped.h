// The record of the users a run has popped from llindex and not yet
// finished, in Redis: the server-side steps as commands to send on a
// RedisConn and conversions of their replies.
//
// A producer pops users in batches, and the same script that takes them out
// of llindex writes a record of each into kPoppedKey, a sorted set whose
// member is "<run token> <user>" and whose score is the time the record
// comes due (the server's clock, Unix milliseconds). While its run lives the
// record is renewed; when the user's pass has ended it is cleared. A run
// that dies (SIGKILL, a crash, a lost host) leaves its records to come due,
// and the recovery of any later run (or of another copy running meanwhile)
// puts the names of the due records back into llindex. So no user a run
// took can stay out of llindex with its entries for longer than the due
// time, whatever became of the run, and a pop whose reply was lost leaves a
// record all the same. The steps, each one Lua script:
//
//   pop       clears the records of the users named (passes ended since the
//             last pop), takes up to n users out of llindex and records each
//   put back  puts the users named back into llindex and clears their
//             records, name by name: a stop's queue
//   renew     gives the records of the users named a full due time again
//             (only those still there) and clears those of the finished;
//             returns the held users whose record is gone
//   recover   moves the names of at most limit due records back into
//             llindex, each before its record goes
//
// The token before the user keeps two runs' records of one user apart: a run
// that clears its record never clears the one of another run that popped the
// user since. A token holds no space (redis_lease.h: host, pid, hex), so the
// user is what follows the first space. The key lives in llindex's hash slot
// ({llindex}), so each script reaches both keys on a Redis Cluster too, on
// llindex's node.
//
// The scripts go out by digest and, on NOSCRIPT, once more by text
// (runPoppedScript), as the lease's do. Pure functions except
// runPoppedScript; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "stores/redis.h"

namespace vardek {

inline constexpr std::string_view kPoppedKey = "vardek:popped:{llindex}";

// The member of user's record for the run of token.
std::string poppedMember(const std::string& token, const std::string& user);

// Sends one of the commands below and, on NOSCRIPT, its EVAL form.
RedisResult runPoppedScript(RedisConn& conn, const std::vector<std::string>& bySha);

// The EVAL form of one of the commands below.
std::vector<std::string> poppedScriptText(const std::vector<std::string>& bySha);

// Clears the records of cleared, then pops up to n users and records each
// as due in due from now.
std::vector<std::string> popBatchCommand(const std::string& token, Duration due, int64_t n,
                                         const std::vector<std::string>& cleared);

// The users popped, none when llindex was empty.
Error popBatchReply(const RedisResult& r, std::vector<std::string>* users);

// Puts users back into llindex and clears their records; users not empty.
std::vector<std::string> putBackCommand(const std::string& token,
                                        const std::vector<std::string>& users);

// Renews the records of held, clears those of cleared.
std::vector<std::string> renewRecordsCommand(const std::string& token, Duration due,
                                             const std::vector<std::string>& held,
                                             const std::vector<std::string>& cleared);

// The held users whose record was gone (it came due and was recovered).
Error renewRecordsReply(const RedisResult& r, std::vector<std::string>* gone);

// Moves the users of at most limit due records back into llindex.
std::vector<std::string> recoverPoppedCommand(int64_t limit);

// The users moved.
Error recoverPoppedReply(const RedisResult& r, std::vector<std::string>* users);

}  // namespace vardek

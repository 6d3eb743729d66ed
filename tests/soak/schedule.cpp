/*
 * Turns a seed into the list of faults a soak injects, and translates fault and topology names to
 * and from text. makeSchedule takes its generator from stream, shuffles the kinds asked for,
 * spreads them over the run and has draw fill in each event. Everything comes from that one
 * generator in a fixed order, so an added, removed or moved draw changes all that follows it for
 * the same seed. The soak calls makeSchedule once to print the schedule and again to inject it, so
 * the result must depend on the arguments alone.
 */
#include "schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace vardek::soak {

namespace {

bool lasts(FaultKind kind) {
  return kind == FaultKind::Pause || kind == FaultKind::RedisFreeze ||
         kind == FaultKind::MongoFreeze || kind == FaultKind::Trickle || kind == FaultKind::Reshard;
}

// faultsOf keeps this order and the shuffle starts from it, so reordering the entries changes the
// schedules that seeds give.
constexpr FaultKind kEveryKind[] = {
    FaultKind::Kill,       FaultKind::Pause,       FaultKind::Term,        FaultKind::RedisCrash,
    FaultKind::MongoCrash, FaultKind::RedisFreeze, FaultKind::MongoFreeze, FaultKind::Trickle,
    FaultKind::Failover,   FaultKind::Reshard};

bool appliesTo(FaultKind kind, Topology t) {
  switch (kind) {
    case FaultKind::RedisFreeze:
      return t == Topology::Single;
    case FaultKind::Failover:
      return t == Topology::Sentinel;
    case FaultKind::Reshard:
      return t == Topology::Cluster;
    default:
      return true;
  }
}

bool hitsACopy(FaultKind kind) {
  return kind == FaultKind::Kill || kind == FaultKind::Pause || kind == FaultKind::Term;
}

FaultEvent draw(std::mt19937_64& rng, FaultKind kind, double at, int hosts) {
  FaultEvent e;
  e.at = at;
  e.kind = kind;
  // The modulo needs hosts of at least 1, which main checks. Other kinds keep host 0 and use up no
  // draw.
  e.host = hitsACopy(kind) ? static_cast<int>(rng() % static_cast<uint64_t>(hosts)) : 0;
  if (kind == FaultKind::Reshard) {
    // Long enough between the keys' first half and the rest for the copies
    // to meet the ASK answers of the slot in flight.
    e.hold = std::uniform_real_distribution<double>(0.05, 1.0)(rng);
    // Between 2 and 5 slots.
    e.slots = 2 + static_cast<int>(rng() % 4);
    e.withIndex = rng() % 2 == 0;
    e.pick = rng();
    // Reshard also counts as lasting, so going on would overwrite its short hold with one of 1 to
    // 12 s.
    return e;
  }
  // A pause past the lease's 10 s lets another copy take the paused one's
  // users; a freeze past the Redis limit of the test build (8 s) fails the
  // run's Redis.
  if (lasts(kind)) e.hold = std::uniform_real_distribution<double>(1.0, 12.0)(rng);
  return e;
}

}  // namespace

std::string faultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Kill:
      return "kill";
    case FaultKind::Pause:
      return "pause";
    case FaultKind::Term:
      return "term";
    case FaultKind::RedisCrash:
      return "redis";
    case FaultKind::MongoCrash:
      return "mongo";
    case FaultKind::RedisFreeze:
      return "freeze-redis";
    case FaultKind::MongoFreeze:
      return "freeze-mongo";
    case FaultKind::Trickle:
      return "trickle";
    case FaultKind::Failover:
      return "failover";
    case FaultKind::Reshard:
      return "reshard";
  }
  return "?";
}

std::string topologyName(Topology t) {
  switch (t) {
    case Topology::Single:
      return "single";
    case Topology::Sentinel:
      return "sentinel";
    case Topology::Cluster:
      return "cluster";
  }
  return "?";
}

bool parseTopology(const std::string& text, Topology* out) {
  for (Topology t : {Topology::Single, Topology::Sentinel, Topology::Cluster}) {
    if (topologyName(t) != text) continue;
    *out = t;
    return true;
  }
  return false;
}

std::vector<FaultKind> faultsOf(Topology t) {
  std::vector<FaultKind> out;
  for (FaultKind k : kEveryKind) {
    if (appliesTo(k, t)) out.push_back(k);
  }
  return out;
}

// "all" and "none" count only as the whole text: "kill,all" fails with *bad set to "all". A
// repeated name is kept, so "kill,kill" puts two kills in the schedule. Empty text gives an empty
// list and true. After a failure *out still holds the names read before the bad one.
bool parseFaults(const std::string& text, Topology t, std::vector<FaultKind>* out,
                 std::string* bad) {
  out->clear();
  if (text == "none") return true;
  const std::vector<FaultKind> valid = faultsOf(t);
  if (text == "all") {
    *out = valid;
    return true;
  }
  std::istringstream in(text);
  for (std::string name; std::getline(in, name, ',');) {
    const auto k =
        std::find_if(valid.begin(), valid.end(), [&](FaultKind f) { return faultName(f) == name; });
    if (k == valid.end()) {
      *bad = name;
      return false;
    }
    out->push_back(*k);
  }
  return true;
}

// The replay command carries this text, so parseFaults must read it back as the same kinds in the
// same order.
std::string faultList(const std::vector<FaultKind>& kinds) {
  if (kinds.empty()) return "none";
  std::string s;
  for (FaultKind k : kinds) s += (s.empty() ? "" : ",") + faultName(k);
  return s;
}

std::mt19937_64 stream(uint64_t seed, uint64_t which) {
  // seed_seq keeps 32 bits of each value, so the seed goes in as two halves.
  std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                    static_cast<uint32_t>(which)};
  return std::mt19937_64(seq);
}

std::vector<FaultEvent> makeSchedule(uint64_t seed, double duration, int hosts,
                                     const std::vector<FaultKind>& kinds) {
  std::vector<FaultEvent> events;
  if (kinds.empty() || duration < 8) return events;
  std::mt19937_64 rng = stream(seed, 0);
  std::vector<FaultKind> order = kinds;
  std::shuffle(order.begin(), order.end(), rng);
  const size_t extra = static_cast<size_t>(duration / 8);
  // With 8 kinds and 120 s, extra is 15, so 7 more are drawn.
  for (size_t i = order.size(); i < std::max(order.size(), extra); ++i) {
    order.push_back(kinds[rng() % kinds.size()]);
  }
  const double first = 2, last = duration - 4;
  const double step = (last - first) / static_cast<double>(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // The jitter stays under one step, so events come out in order: for 15 events in 120 s the
    // step is 7.6 s, the first falls in 2 to 8.1 s and the last before 114.5 s.
    const double at = first + step * (static_cast<double>(i) +
                                      std::uniform_real_distribution<double>(0, 0.8)(rng));
    events.push_back(draw(rng, order[i], at, hosts));
    if (rng() % 5 == 0) events.push_back(draw(rng, kinds[rng() % kinds.size()], at, hosts));
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const FaultEvent& a, const FaultEvent& b) { return a.at < b.at; });
  return events;
}

std::string describe(const std::vector<FaultEvent>& schedule) {
  std::string s;
  for (const FaultEvent& e : schedule) {
    s += fmt::format("  +{:.1f}s {}", e.at, faultName(e.kind));
    if (hitsACopy(e.kind)) s += fmt::format(" host {}", e.host);
    if (e.kind == FaultKind::Reshard) {
      s += fmt::format(" {} slot{}{}", e.slots, e.slots > 1 ? "s" : "",
                       e.withIndex ? ", llindex's first," : "");
    }
    if (lasts(e.kind)) s += fmt::format(" for {:.1f}s", e.hold);
    s += "\n";
  }
  return s;
}

}  // namespace vardek::soak

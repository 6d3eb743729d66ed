// The hash slot of a Redis Cluster key, and the table of slot tags.
//
// A cluster spreads keys over 16,384 slots: a key's slot is the CRC16
// (XMODEM: polynomial 0x1021, initial value 0) of the key, modulo 16,384.
// A key that holds a "{" followed later by a "}" with at least one byte
// between them hashes only those bytes (the hash tag): the first "{", then
// the first "}" after it. "{}" or a "{" without a "}" hashes the whole key.
//
// The slot tags: for every slot, one short brace-free text that hashes to
// it, so that "{<tag>}" puts a key of vardek's own into any slot chosen. The
// tag of a slot is the shortest text of the characters "0-9a-z" whose slot
// it is, the first in ASCII order among texts of that length ("0" before
// "9" before "a"); every slot has one of at most four characters. The table
// is computed once, on first use; doc/slot-tags.txt lists it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vardek {

inline constexpr int kRedisSlots = 16384;

// CRC16/XMODEM of bytes.
uint16_t crc16(std::string_view bytes);

// The slot of key, by its hash tag when it has one.
int keySlot(std::string_view key);

// The tag of slot (0 <= slot < kRedisSlots).
const std::string& slotTag(int slot);

}  // namespace vardek

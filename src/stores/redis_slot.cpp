#include "stores/redis_slot.h"

#include <array>
#include <vector>

namespace vardek {
namespace {

constexpr std::string_view kTagAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr size_t kLongestTag = 4;

// The CRC16/XMODEM table, one entry per byte value.
constexpr std::array<uint16_t, 256> crcTable() {
  std::array<uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    uint16_t crc = static_cast<uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
    t[b] = crc;
  }
  return t;
}

constexpr std::array<uint16_t, 256> kCrc = crcTable();

// Walks the texts of length len over the alphabet in ASCII order, filling
// the slots that have no tag yet; the number of slots filled.
int fillTags(size_t len, std::vector<std::string>* tags) {
  int filled = 0;
  std::vector<size_t> digit(len, 0);
  std::string text(len, kTagAlphabet[0]);
  for (;;) {
    std::string& tag = (*tags)[keySlot(text)];
    if (tag.empty()) {
      tag = text;
      ++filled;
    }
    size_t pos = len;
    while (pos > 0 && digit[pos - 1] + 1 == kTagAlphabet.size()) {
      digit[pos - 1] = 0;
      text[pos - 1] = kTagAlphabet[0];
      --pos;
    }
    if (pos == 0) return filled;
    text[pos - 1] = kTagAlphabet[++digit[pos - 1]];
  }
}

std::vector<std::string> buildTags() {
  std::vector<std::string> tags(kRedisSlots);
  int filled = 0;
  for (size_t len = 1; len <= kLongestTag && filled < kRedisSlots; ++len) {
    filled += fillTags(len, &tags);
  }
  return tags;
}

}  // namespace

uint16_t crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc[((crc >> 8) ^ b) & 0xff]);
  }
  return crc;
}

int keySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return crc16(key) % kRedisSlots;
}

const std::string& slotTag(int slot) {
  static const std::vector<std::string> tags = buildTags();
  return tags[slot];
}

}  // namespace vardek

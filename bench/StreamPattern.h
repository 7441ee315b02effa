// The bytes of a throughput stream, so that its receiver can check them:
// byte i of a stream (counted after its mode byte) is At(i)[0], and At(i)
// gives the following bytes too, up to the chunk size it was made for.
// The period is a prime, so that no relay's power-of-two chunking can lose
// or repeat a whole number of periods unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class StreamPattern {
 public:
  static constexpr size_t kPeriod = 65521;

  explicit StreamPattern(size_t maxChunk) : data_(kPeriod + maxChunk) {
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      data_[i] = static_cast<char>(x >> 24);
    }
    for (size_t i = kPeriod; i < data_.size(); ++i) data_[i] = data_[i - kPeriod];
  }

  const char* At(uint64_t offset) const { return data_.data() + offset % kPeriod; }
  // True when the n bytes at p are the stream's bytes from offset on.
  bool Matches(uint64_t offset, const char* p, size_t n) const {
    return std::memcmp(At(offset), p, n) == 0;
  }

 private:
  std::vector<char> data_;
};

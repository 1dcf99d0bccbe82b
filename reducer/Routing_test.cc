// Tests of the routing hash: djb2 taken 16 bytes at a time gives djb2 byte
// by byte, for every length a vector holds and bytes of either sign.

#include "Routing.h"

#include <emmintrin.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

TEST(Routing, TheVectorHashIsDjb2ForEveryLength) {
  const std::string cases[] = {
      "abcdefghijklmnop",                                     // ASCII letters
      "\xC3\xA9\xC3\x89\xC3\x80\xC3\xBF\xC3\x97\xC3\xB7xyz",  // bytes of 0x80 and above
      std::string(16, '\xFF'),                                // the most negative
      std::string(16, '\x7F'),                                // the most positive
      "\x01\x80\x7F\xFEzZ\xC3\x01\x80\x7F\xFEzZ\xC3\x10\x90",
  };
  for (std::size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const std::string &text = cases[c];
    for (std::size_t len = 0; len <= 16; ++len) {
      unsigned char bytes[16] = {};
      std::memcpy(bytes, text.data(), len);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes));
      EXPECT_EQ(routing::djb2_16(v, len), routing::djb2(text.data(), len))
          << "the first " << len << " bytes of case " << c;
    }
  }
}

}  // namespace

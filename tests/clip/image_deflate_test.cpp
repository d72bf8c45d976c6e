#include "clip/image_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vorrel {
namespace {

using Bytes = std::vector<uint8_t>;

// What zlib writes for `input` with the PNG encoder's settings, one deflate call.
Bytes zlib_deflate(const Bytes& input, bool last) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(input.size())) + 16);
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Case {
  const char* name;
  Bytes input;
};

// Inputs that reach every kind of block (stored, fixed, dynamic), matches of every
// length and distance, blocks whose bytes have left the window, and the window's
// slides: at and around its sizes, and pieces as large as the encoder's.
std::vector<Case> cases() {
  std::mt19937 rng(7);
  auto random = [&](size_t n, unsigned alphabet) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng() % alphabet);
    return b;
  };
  std::vector<Case> out;
  for (size_t n : {0, 1, 2, 3, 4, 9, 258, 259, 262, 1000, 32768, 65535, 65536, 65537, 200000})
    out.push_back({"random bytes", random(n, 256)});
  for (size_t n : {3, 100, 5000, 70000, 1 << 20}) out.push_back({"zeros", Bytes(n, 0)});
  for (unsigned alphabet : {2, 4, 16}) out.push_back({"small alphabet", random(300000, alphabet)});
  for (unsigned period : {1, 2, 3, 5, 8, 9, 31, 257, 258, 259, 4099, 32767, 32768, 40000}) {
    Bytes b(150000);
    Bytes pattern = random(period, 256);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(pattern[i % period] ^ (rng() % 2000 == 0));
    out.push_back({"period", b});
  }
  // Filtered rows of photos: small values with noise, as pictures give them.
  for (int noise : {0, 1, 2, 4, 7}) {
    Bytes b(1 << 20);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<uint8_t>((i % 7681 == 0 ? 4 : 0) + (rng() & ((1u << noise) - 1)));
    out.push_back({"photo rows", b});
  }
  // Runs of every kind one after the other, over several megabytes.
  Bytes mixed;
  while (mixed.size() < 3'000'000) {
    unsigned kind = rng() % 4;
    size_t n = rng() % 20000;
    for (size_t i = 0; i < n; ++i)
      mixed.push_back(kind == 0 ? 0 : kind == 1 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i % (kind * 13)));
  }
  out.push_back({"mixed runs", mixed});
  return out;
}

TEST(PieceCompressor, WritesTheBytesOfZlibsFastestLevel) {
  PieceCompressor compressor;
  for (const auto& c : cases()) {
    for (bool last : {false, true}) {
      Bytes want = zlib_deflate(c.input, last);
      Bytes got(want.size() + 64);
      auto n = compressor.compress(c.input.data(), c.input.size(), last, got.data(), got.size());
      ASSERT_TRUE(n.has_value()) << c.name << " of " << c.input.size();
      got.resize(*n);
      ASSERT_EQ(got, want) << c.name << " of " << c.input.size() << " bytes, last " << last;
    }
  }
}

TEST(PieceCompressor, InputStillBeingMadeGivesTheSameBytes) {
  // The input appears in a buffer only as far as it is asked for (the rest holds other
  // bytes), handed out exactly as asked or with a little more: the bytes are zlib's
  // all the same. Input that stops coming gives nothing, and the compressor works on.
  PieceCompressor compressor;
  std::mt19937 rng(11);
  for (const auto& c : cases()) {
    for (bool exact : {true, false}) {
      Bytes want = zlib_deflate(c.input, true);
      Bytes input(c.input.size(), 0xAA);
      size_t made = 0;
      auto ready = [&](size_t n) {
        EXPECT_GT(n, made) << "asked again for bytes it has";
        size_t upto = std::min(c.input.size(), exact ? n : n + rng() % 5000);
        std::copy(c.input.begin() + static_cast<ptrdiff_t>(made), c.input.begin() + static_cast<ptrdiff_t>(upto),
                  input.begin() + static_cast<ptrdiff_t>(made));
        made = upto;
        return made;
      };
      Bytes got(want.size() + 64);
      auto n = compressor.compress(input.data(), input.size(), true, got.data(), got.size(), ready);
      ASSERT_TRUE(n.has_value()) << c.name << " of " << c.input.size();
      got.resize(*n);
      ASSERT_EQ(got, want) << c.name << " of " << c.input.size() << " bytes, exact " << exact;
    }
  }
  Bytes input = cases().back().input;
  Bytes out(input.size() * 2);
  auto stops = [&](size_t n) { return std::min(n, input.size() / 3); };
  EXPECT_FALSE(compressor.compress(input.data(), input.size(), true, out.data(), out.size(), stops));
  Bytes want = zlib_deflate(input, false);
  auto n = compressor.compress(input.data(), input.size(), false, out.data(), out.size());
  ASSERT_TRUE(n.has_value());
  out.resize(*n);
  EXPECT_EQ(out, want);
}

TEST(PieceCompressor, RefusesOutputThatDoesNotFit) {
  PieceCompressor compressor;
  std::mt19937 rng(3);
  Bytes input(100000);
  for (auto& v : input) v = static_cast<uint8_t>(rng());
  Bytes want = zlib_deflate(input, true);
  Bytes out(want.size());
  for (size_t room : {size_t{0}, size_t{5}, want.size() / 2, want.size() - 1})
    EXPECT_FALSE(compressor.compress(input.data(), input.size(), true, out.data(), room)) << room;
  // Exactly the room it needs, and the same compressor again afterwards.
  auto n = compressor.compress(input.data(), input.size(), true, out.data(), want.size());
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vorrel

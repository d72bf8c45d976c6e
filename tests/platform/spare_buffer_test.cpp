// The kept picture buffer: only one worth keeping is kept, a read takes it only when
// it has the room, and whatever is given or taken, no bytes of an earlier picture
// come along.
#include <gtest/gtest.h>

#include <string>

#include "platform/memory.h"

namespace vorrel::platform {
namespace {

// The kept buffer outlives a single test, so it is dropped on both sides of each one.
struct SpareBufferTest : testing::Test {
  void SetUp() override { drop_spare_buffer(); }
  void TearDown() override { drop_spare_buffer(); }
};

// Reserving first gives the string its room; the assign then fits in it without a new allocation.
std::string filled(size_t size, size_t room) {
  std::string s;
  s.reserve(room);
  s.assign(size, 'p');
  return s;
}

TEST_F(SpareBufferTest, OnlyABufferWorthKeepingIsKept) {
  constexpr size_t MB = size_t{1} << 20;
  struct Case {
    const char* name;
    size_t size, room;
    bool kept;
  };
  // Room decides, not size: 1000 bytes in a megabyte are kept, the same bytes in slightly less are
  // not.
  const Case cases[] = {
      {"a picture's transfer", 5 * MB, 64 * MB, true},
      {"exactly a megabyte of room", 1000, MB, true},
      {"less than a megabyte of room", 1000, MB - 64, false},
      {"room but no bytes", 0, 64 * MB, false},
      {"more bytes than a kept buffer may hold", SPARE_BUFFER_MAX_BYTES + 1, SPARE_BUFFER_MAX_BYTES + 1, false},
  };
  for (const auto& c : cases) {
    drop_spare_buffer();
    keep_spare_buffer(filled(c.size, c.room));
    // The count is of bytes held, not of room: the second case gives 1000, not a megabyte.
    EXPECT_EQ(spare_buffer_bytes(), c.kept ? c.size : 0) << c.name;
  }
}

TEST_F(SpareBufferTest, ATakeGetsTheBufferEmptiedOnlyWhenItHasTheRoom) {
  std::string given = filled(3 << 20, 8 << 20);
  const char* block = given.data();
  // reserve may give more than asked, so the real capacity is used; room + 1 is then surely too
  // much.
  const size_t room = given.capacity();
  keep_spare_buffer(std::move(given));

  EXPECT_TRUE(take_spare_buffer(room + 1).empty());
  EXPECT_EQ(spare_buffer_bytes(), size_t{3} << 20) << "a take without the room leaves it kept";

  std::string taken = take_spare_buffer(room);
  // The same address proves that the memory was reused, not allocated anew.
  EXPECT_EQ(taken.data(), block);
  EXPECT_GE(taken.capacity(), room);
  EXPECT_TRUE(taken.empty()) << "none of the earlier bytes come along";
  EXPECT_EQ(spare_buffer_bytes(), 0u);
  // Nothing is kept any more, so this is an ordinary empty string.
  EXPECT_EQ(take_spare_buffer(1).capacity(), std::string().capacity()) << "taken once only";
}

TEST_F(SpareBufferTest, TheLastBufferGivenIsKeptUntilDropped) {
  keep_spare_buffer(filled(2 << 20, 4 << 20));
  keep_spare_buffer(filled(3 << 20, 4 << 20));
  // The second buffer replaces the first: 3 MiB, neither 2 nor 5.
  EXPECT_EQ(spare_buffer_bytes(), size_t{3} << 20);
  drop_spare_buffer();
  EXPECT_EQ(spare_buffer_bytes(), 0u);
  EXPECT_TRUE(take_spare_buffer(0).empty());
  EXPECT_LT(take_spare_buffer(0).capacity(), size_t{1} << 20);
}

}  // namespace
}  // namespace vorrel::platform

// Where a chunked body ends, as the bytes come in any pieces.
#include "websrv/connections.h"

#include <gtest/gtest.h>

using namespace vorrel;

namespace {

TEST(ChunkedBodyEnd, WholeBodiesEndAfterTheirLastLineWhateverThePieces) {
  const std::string bodies[] = {
      "0\r\n\r\n",
      "5\r\nhello\r\n0\r\n\r\n",
      "5;name=value\r\nhe\r\n\r\r\n0\r\n\r\n",  // an extension, and data that looks like an end
      "A\r\n0123456789\r\n1\r\n\n\r\n0\r\nTrailer: x\r\nOther: y\r\n\r\n",
      "00005\r\nhello\r\n000\r\n\r\n",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Each cut: first the head of the bytes (more to come), then all of them, with the
    // scan kept between the two calls as the server keeps it.
    for (size_t cut = 0; cut < body.size(); ++cut) {
      size_t scan = 0;
      EXPECT_EQ(chunked_body_end(std::string_view(body).substr(0, cut), scan), std::nullopt) << cut;
      EXPECT_EQ(chunked_body_end(body, scan), body.size()) << cut;
    }
    // What follows the body is not part of it.
    size_t scan = 0;
    EXPECT_EQ(chunked_body_end(body + "GET / HTTP/1.1\r\n", scan), body.size());
  }
}

TEST(ChunkedBodyEnd, BrokenFramingEndsTheBodyWhereItIsForTheParserToRefuse) {
  const std::string broken[] = {
      "zz\r\nhello\r\n",             // no size
      "\r\n",                        // empty size line
      "5\r\nhello\r\n;x\r\n",        // a later size line without digits
      "ffffffffffffffffff\r\n",      // a size beyond any length
      "5" + std::string(5000, ' '),  // a size line that never ends
  };
  for (const auto& body : broken) {
    SCOPED_TRACE(body.substr(0, 40));
    size_t scan = 0;
    EXPECT_EQ(chunked_body_end(body, scan), body.size());
  }
  // A large declared chunk is waited for, not refused here: the byte cap ends it.
  size_t scan = 0;
  EXPECT_EQ(chunked_body_end("fffffff\r\nabc", scan), std::nullopt);
}

}  // namespace

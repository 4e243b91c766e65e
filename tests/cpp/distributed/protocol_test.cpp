/*
 * Checks the RPC wire format. A request is compact JSON behind a 4-byte little-endian length
 * header. A worker's reply is JSON read into either an Ok body (optional message and candidate
 * lists) or an Error body (message). `request_json` builds the body, and `request_frame` adds the
 * header that `decode_frame_length` reads back. `parse_response` works on a reply body with the
 * header already removed, and its error texts are checked by their beginnings.
 */
#include "distributed/protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

#include "base/json_test_util.h"

namespace nyvalo::distributed {
namespace {

using base::testing::FailsWith;

// The header 0x13 is 19, the byte length of the body that follows it.
TEST(RequestFrame, HealthIsTheDocumentedBytes) {
  Result<std::string> frame = request_frame(Request{Request::Health{}});
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, std::string("\x13\x00\x00\x00", 4) + R"({"method":"health"})");
}

TEST(RequestFrame, SegmentSearchIsCompactWithKeysInOrderAndEscapes) {
  const Request request{Request::SegmentSearch{"t\"b\\l", 7, "caf\xc3\xa9\n\t\x01 \x7f\xff", 4294967295u}};
  const std::string body =
      R"({"method":"segment_search","table":"t\"b\\l","segment":7,"query":"caf)"
      "\xc3\xa9"
      R"(\n\t\u0001 )"
      "\x7f\xef\xbf\xbd"
      R"(","k":4294967295})";
  EXPECT_EQ(request_json(request), body);
  Result<std::string> frame = request_frame(request);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 4 + body.size());
  // decode_frame_length takes the first four header bytes as unsigned chars.
  const auto* header = reinterpret_cast<const unsigned char*>(frame->data());
  EXPECT_EQ(decode_frame_length(header), body.size());
  EXPECT_EQ(frame->substr(4), body);
}

TEST(FrameLength, IsLittleEndian) {
  // The bytes 01 02 03 84 read as 0x84030201, with the first byte lowest. The last byte has its
  // high bit set, so it must land in the top bits unchanged.
  const unsigned char header[4] = {0x01, 0x02, 0x03, 0x84};
  EXPECT_EQ(decode_frame_length(header), 0x84030201u);
}

// Works only on a successful parse that holds the Ok alternative. Otherwise the `->` or std::get
// fails.
const Response::Ok& ok_of(const Result<Response>& r) { return std::get<Response::Ok>(r->body); }

TEST(ResponseParse, ReadsOkAnswers) {
  Result<Response> bare = parse_response(R"({"status":"ok"})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(ok_of(bare).message, "");
  EXPECT_FALSE(ok_of(bare).candidates);

  Result<Response> null_set = parse_response(R"( {"status":"ok","message":"m","candidates":null} )");
  ASSERT_TRUE(null_set) << null_set.error().message;
  EXPECT_EQ(ok_of(null_set).message, "m");
  EXPECT_FALSE(ok_of(null_set).candidates);

  // Ids are exact 64-bit integers; unknown members are skipped at any depth; the tag may
  // follow the candidates.
  Result<Response> full = parse_response(
      R"({"x":{"a":[1,{"b":null}]},"candidates":{"scores":[1.5,-0.25,3e2],"ids":[18446744073709551615,9007199254740993,0],)"
      R"("more":[true]},"status":"ok"})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(ok_of(full).candidates);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. The id coming back unchanged
  // shows that ids are read as integers.
  EXPECT_EQ(ok_of(full).candidates->ids,
            (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(), 9007199254740993ull, 0}));
  EXPECT_EQ(ok_of(full).candidates->scores, (std::vector<float>{1.5f, -0.25f, 300.0f}));

  // Lists of unequal length are read as they are (the fan-out refuses them).
  Result<Response> uneven = parse_response(R"({"status":"ok","candidates":{"ids":[1,2],"scores":[0.5]}})");
  ASSERT_TRUE(uneven) << uneven.error().message;
  EXPECT_EQ(ok_of(uneven).candidates->scores.size(), 1u);
}

TEST(ResponseParse, ReadsErrorAnswersWithTheTagAnywhere) {
  // Once the status is "error", the candidates member is not checked. Here it may repeat, be a
  // number, or have an ids string, and only message is read.
  for (const char* text : {R"({"message":"boom","status":"error"})", R"({"status":"error","message":"boom"})",
                           R"({"candidates":5,"candidates":[1],"status":"error","message":"boom"})",
                           R"({"status":"error","candidates":{"ids":"x"},"message":"boom"})"}) {
    Result<Response> r = parse_response(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    ASSERT_TRUE(std::holds_alternative<Response::Error>(r->body)) << text;
    EXPECT_EQ(std::get<Response::Error>(r->body).message, "boom");
  }
}

TEST(ResponseParse, RefusesMalformedAnswers) {
  struct Case {
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {R"({"status":"error"})", "missing field `message`"},
      {R"({"message":"m"})", "missing field `status`"},
      {R"({})", "missing field `status`"},
      {R"({"status":"ok","status":"ok"})", "duplicate field `status`"},
      {R"({"status":"error","message":"a","message":"b"})", "duplicate field `message`"},
      {R"({"status":"ok","candidates":null,"candidates":null})", "duplicate field `candidates`"},
      {R"({"candidates":null,"candidates":null,"status":"ok"})", "duplicate field `candidates`"},
      {R"({"status":"ok","candidates":{"ids":[1],"ids":[2],"scores":[]}})", "duplicate field `ids`"},
      {R"({"status":"ok","candidates":{"ids":[1]}})", "missing field `scores`"},
      {R"({"status":"maybe"})", "unknown variant `maybe`, expected `ok` or `error`"},
      {R"({"status":"ok","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"status":"ok","candidates":{"ids":[-1],"scores":[0]}})", "invalid value: integer `-1`, expected u64"},
      {R"({"status":"ok","candidates":{"ids":[18446744073709551616],"scores":[0]}})", ""},
      {R"({"status":"ok"} x)", "trailing characters"},
      {R"(["ok"])", "invalid type: sequence, expected internally tagged enum Response"},
      {"", "EOF while parsing a value"},
      {R"({"status":"ok",)", "EOF while parsing an object"},
      {R"({"status":"ok","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
  };
  for (const Case& c : cases) {
    Result<Response> r = parse_response(c.body);
    // An empty expected text means any error is accepted, so only failure is asserted.
    if (*c.message == '\0') {
      EXPECT_FALSE(r) << c.body;
    } else {
      EXPECT_TRUE(FailsWith(r, c.message)) << c.body;
    }
  }
}

}  // namespace
}  // namespace nyvalo::distributed

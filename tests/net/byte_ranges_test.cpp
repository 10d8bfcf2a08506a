// Range requests for parts of a file: the header, the joining of ranges, and
// the answers of a real HTTPS server (one part, several parts as
// multipart/byteranges, a server that ignores ranges) and of a hostile one.

#include "net/byte_ranges.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/utf8_path.hpp"
#include "support/patterned_bytes.hpp"
#include "support/temp_folder.hpp"
#include "support/test_os.hpp"
#include "support/test_tls_server.hpp"
#include "support/trusting_client.hpp"

namespace {

using kestrova_test::Reply;
using kestrova_test::TestTlsServer;
using net::ByteRange;
using ::testing::HasSubstr;

TEST(ByteRanges, HeaderAndJoin) {
  // A range is an offset and a length, while the header names the last byte inclusively: {200, 1}
  // becomes 200-200. The header keeps the given order; merging sorts by offset.
  const std::vector<ByteRange> ranges{{0, 100}, {200, 1}, {150, 10}};
  EXPECT_EQ(net::range_header(ranges), "bytes=0-99,200-200,150-159");
  EXPECT_EQ(net::merge_ranges(ranges, 0), (std::vector<ByteRange>{{0, 100}, {150, 10}, {200, 1}}));
  // The second argument is the largest gap that is bridged. Between 160 and 200 lie 40 bytes, so
  // those two become {150, 51}; the gap from 100 to 150 is 50 bytes and closes only at 50.
  EXPECT_EQ(net::merge_ranges(ranges, 40), (std::vector<ByteRange>{{0, 100}, {150, 51}}));
  EXPECT_EQ(net::merge_ranges(ranges, 50), (std::vector<ByteRange>{{0, 201}}));
  // Overlapping and contained ranges join even with no gap allowed: 0 to 12 meets 10 to 30, and 15
  // to 18 lies inside.
  EXPECT_EQ(net::merge_ranges({{10, 20}, {15, 3}, {0, 12}}, 0), (std::vector<ByteRange>{{0, 30}}));
}

// A test calls `start` before `fetch`, because the server and client are empty until then. Members
// are destroyed in reverse order, so the client goes before the server, and the server before the
// folder it serves.
class RangeAnswers : public ::testing::Test {
 protected:
  void start(bool ranges) {
    kestrova_test::write_text(root_ / "file", content_);
    auto server = TestTlsServer::start({.root = root_.path(), .ranges = ranges});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto http = kestrova_test::client_trusting(*server_);
    ASSERT_TRUE(http) << http.error();
    http_.emplace(std::move(*http));
  }

  // Asks for `ranges` of `path`; the pieces received land in `got` by offset.
  core::Status fetch(const std::string& path, const std::vector<ByteRange>& ranges, std::uint64_t limit) {
    got_.clear();
    // The sink is told the true file size, against which a Content-Range is checked, and the most
    // bytes it may take. The callback can run several times for one range, each time with the
    // offset of its own piece.
    net::RangeSink sink(content_.size(), limit, [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
      got_[offset].append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return core::Status{};
    });
    // A failed transfer is returned at once; only after a successful one does `finish` decide the
    // result.
    RETURN_IF_ERROR(http_->get(server_->url(path), net::Header{"Range", net::range_header(ranges)}, sink));
    return sink.finish();
  }

  // The received pieces joined where they touch, as ranges with their bytes.
  std::map<std::uint64_t, std::string> joined() const {
    // How a range is cut into pieces is up to the transfer, so tests compare the joined form. The
    // map is in offset order, so looking at the last entry is enough: 4096 bytes at 1000 and 904
    // at 5096 become 5000 bytes at 1000.
    std::map<std::uint64_t, std::string> out;
    for (const auto& [offset, bytes] : got_) {
      if (!out.empty() && out.rbegin()->first + out.rbegin()->second.size() == offset) {
        out.rbegin()->second += bytes;
      } else {
        out[offset] = bytes;
      }
    }
    return out;
  }

  const std::string content_ = kestrova_test::patterned_bytes(1 << 20);
  kestrova_test::TempFolder root_;
  std::optional<TestTlsServer> server_;
  std::optional<net::HttpClient> http_;
  std::map<std::uint64_t, std::string> got_;
};

TEST_F(RangeAnswers, OneOrSeveralPartsOfTheFileArriveWithTheirOffsets) {
  start(true);
  // The asks cover a single range, the first byte and the last ten bytes of the file, and ranges
  // given out of order.
  const std::vector<std::vector<ByteRange>> asks{
      {{1000, 5000}},
      {{0, 1}, {70000, 65536}, {(1 << 20) - 10, 10}},
      {{500000, 100}, {100, 100}},
  };
  for (const auto& ranges : asks) {
    SCOPED_TRACE(net::range_header(ranges));
    // The server's counter runs on across requests, so only the difference belongs to this ask. It
    // must equal the bytes asked for, which shows that the rest of the file was not sent.
    const auto sent_before = server_->file_bytes_sent();
    const auto fetched = fetch("/file", ranges, 1 << 20);
    ASSERT_TRUE(fetched) << fetched.error();
    std::uint64_t asked = 0;
    std::map<std::uint64_t, std::string> expected;
    for (const ByteRange& r : net::merge_ranges(ranges, 0)) {
      expected[r.offset] = content_.substr(r.offset, r.length);
      asked += r.length;
    }
    const auto pieces = joined();
    ASSERT_EQ(pieces.size(), expected.size());
    for (const auto& [offset, bytes] : expected) {
      SCOPED_TRACE(offset);
      ASSERT_TRUE(pieces.count(offset));
      EXPECT_EQ(pieces.at(offset).size(), bytes.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 65536 bytes.
      EXPECT_TRUE(pieces.at(offset) == bytes);
    }
    EXPECT_EQ(server_->file_bytes_sent() - sent_before, asked);
  }
}

TEST_F(RangeAnswers, AServerThatIgnoresRangesIsToldApart) {
  start(false);
  // The limit equals the whole file, so an ignored range cannot be mistaken for too many bytes.
  // The error must be exactly the constant, and no byte may have reached the callback.
  const auto status = fetch("/file", {{1000, 10}}, 1 << 20);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), net::kRangesIgnored);
  EXPECT_TRUE(got_.empty());
}

TEST_F(RangeAnswers, MalformedAnswersAreRefused) {
  start(true);
  // The boundary is quoted in the header but bare in the body, so the quotes have to be removed
  // before matching.
  const auto multipart = [](std::string body) {
    Reply reply = Reply::text(std::move(body));
    reply.status = 206;
    reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=\"B\"");
    return reply;
  };
  const auto single = [](std::string content_range, std::string body) {
    Reply reply = Reply::text(std::move(body));
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", std::move(content_range));
    return reply;
  };
  const std::string size = std::to_string(1 << 20);
  struct Case {
    const char* what;
    Reply reply;
    std::uint64_t limit;
    const char* error;  // nullptr: accepted
  };
  // A total of "*" is accepted as unknown, but another number than the file's size is not. In the
  // part past the end, the last byte named equals the size, one beyond the final index 1048575.
  // Ten bytes against a limit of 5 are too many, and five of ten announced are too few.
  const Case cases[] = {
      {"two good parts", multipart("--B\r\nContent-Range: bytes 0-2/" + size + "\r\n\r\nabc\r\n--B\r\n"
                                   "Content-Range: bytes 10-11/*\r\n\r\nxy\r\n--B--\r\n"), 100, nullptr},
      {"a part longer than it says", multipart("--B\r\nContent-Range: bytes 0-2/" + size + "\r\n\r\nabcd\r\n--B--\r\n"), 100,
       "longer than its Content-Range"},
      {"no closing boundary", multipart("--B\r\nContent-Range: bytes 0-2/" + size + "\r\n\r\nabc"), 100, "ended early"},
      {"a part past the end of the file", multipart("--B\r\nContent-Range: bytes 0-" + size + "/" + size + "\r\n\r\nx\r\n--B--"),
       100, "bad Content-Range"},
      {"another file's size", single("bytes 0-2/99", "abc"), 100, "bad Content-Range"},
      {"a part without its range", multipart("--B\r\nContent-Type: x\r\n\r\nabc\r\n--B--\r\n"), 100, "without Content-Range"},
      {"more than was asked for", single("bytes 0-9/" + size, "0123456789"), 5, "more bytes than were asked for"},
      {"a single part cut short", single("bytes 0-9/" + size, "01234"), 100, "ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The crafted reply is sent whatever ranges are asked for, so each case tests only how the
    // answer is read.
    server_->set_reply("/crafted", c.reply);
    const auto status = fetch("/crafted", {{0, 3}, {10, 2}}, c.limit);
    if (c.error == nullptr) {
      EXPECT_TRUE(status) << status.error();
      EXPECT_EQ(got_[0], "abc");
      EXPECT_EQ(got_[10], "xy");
    } else {
      ASSERT_FALSE(status);
      EXPECT_THAT(status.error(), HasSubstr(c.error));
    }
  }
}

}  // namespace

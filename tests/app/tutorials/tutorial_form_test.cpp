// The multipart form reader over bodies read in awkward pieces, MP4 sniffing
// of real and near-miss file heads, and character counting.
#include <gtest/gtest.h>

#include "app/tutorials/mp4_sniff.h"
#include "app/tutorials/multipart_reader.h"
#include "app/tutorials/tutorial_fixture.h"
#include "app/tutorials/tutorial_library.h"

namespace korvane::app {
namespace {

// A body source that hands out at most `step` bytes per read.
class Trickle : public http::BodySource {
 public:
  Trickle(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

http::Request MakeRequest(const std::string& content_type, std::string body, size_t step) {
  http::RequestInit init;
  init.method = "POST";
  init.target = "/";
  init.headers.Add("Content-Type", content_type);
  init.body = std::make_unique<Trickle>(std::move(body), step);
  auto req = http::Request::Make(std::move(init));
  return std::move(req).value();
}

struct ReadPart {
  FormPartHead head;
  std::string data;
};

// Every part of the body, or the error that stopped the reading.
Result<std::vector<ReadPart>> ReadAllParts(http::Request& req, size_t chunk) {
  auto form = MultipartReader::Open(req);
  if (!form.ok()) return form.status();
  std::vector<ReadPart> parts;
  for (;;) {
    auto head = form->Next();
    if (!head.ok()) return head.status();
    if (!head->has_value()) return parts;
    ReadPart p{**head, ""};
    std::string buf(chunk, '\0');
    for (;;) {
      auto n = form->Read(buf.data(), buf.size());
      if (!n.ok()) return n.status();
      if (*n == 0) break;
      p.data.append(buf, 0, *n);
    }
    parts.push_back(std::move(p));
  }
}

TEST(TutorialForm, ReadsPartsWhateverThePieces) {
  std::string tricky = "line\r\n--" + std::string(kBoundary).substr(0, 10) + " not a delimiter\r\n-\r\n--";
  std::string body = "preamble to skip\r\n" + FormBody({{"metadata", "{\"map\":\"de_nuke\"}"},
                                                       {"video", tricky, "take \\\"1\\\".mp4"},
                                                       {"empty", ""}});
  for (size_t step : {size_t{1}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
      auto req = MakeRequest(std::string("multipart/form-data; boundary=\"") + kBoundary + "\"", body, step);
      auto parts = ReadAllParts(req, chunk);
      ASSERT_TRUE(parts.ok()) << parts.status().ToString() << " step " << step;
      ASSERT_EQ(parts->size(), 3u);
      EXPECT_EQ((*parts)[0].head.name, "metadata");
      EXPECT_TRUE((*parts)[0].head.form_data);
      EXPECT_EQ((*parts)[0].data, "{\"map\":\"de_nuke\"}");
      EXPECT_EQ((*parts)[1].head.file_name, "take \"1\".mp4");
      EXPECT_EQ((*parts)[1].head.content_type, "video/mp4");
      EXPECT_EQ((*parts)[1].data, tricky) << "step " << step << " chunk " << chunk;
      EXPECT_EQ((*parts)[2].data, "");
    }
  }
}

TEST(TutorialForm, RefusesWhatIsNotAWholeForm) {
  std::string whole = FormBody({{"metadata", "{}"}, {"video", "abcdef", "a.mp4"}});
  std::string type = std::string("multipart/form-data; boundary=") + kBoundary;
  struct Case {
    std::string label, content_type, body;
    bool opens;
  } cases[] = {
      {"json", "application/json", whole, false},
      {"no boundary", "multipart/form-data", whole, false},
      {"mixed", std::string("multipart/mixed; boundary=") + kBoundary, whole, false},
      {"no delimiter at all", type, "just bytes", true},
      {"cut inside a part", type, whole.substr(0, whole.size() - 20), true},
      {"cut before the closing dashes", type, whole.substr(0, whole.size() - 4), true},
      {"head without colon", type, std::string("--") + kBoundary + "\r\nbroken\r\n\r\nx\r\n--" + kBoundary + "--", true},
  };
  for (const auto& c : cases) {
    auto req = MakeRequest(c.content_type, c.body, 3);
    auto parts = ReadAllParts(req, 4);
    EXPECT_FALSE(parts.ok()) << c.label;
    EXPECT_EQ(MultipartReader::Open(req).ok(), c.opens) << c.label;
  }
}

std::string Box(uint32_t size, std::string_view rest) {
  std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                  static_cast<char>(size)};
  out += rest;
  return out;
}

TEST(TutorialForm, SniffsMp4LikeBrowsers) {
  ASSERT_FALSE(SmallMp4().empty());
  struct Case {
    std::string label, head;
    bool mp4;
  } cases[] = {
      {"ffmpeg output", SmallMp4().substr(0, 512), true},
      {"major brand mp42", Box(16, std::string("ftypmp42") + std::string(4, '\0')), true},
      {"compatible brand", Box(24, std::string("ftypisom") + std::string(4, '\0') + "avc1mp41"), true},
      {"quicktime only", Box(20, std::string("ftypqt  ") + std::string(4, '\0') + "qt  "), false},
      {"brand in the version field", Box(16, std::string("ftypisom") + "mp41"), false},
      {"size not a multiple of four", Box(18, std::string("ftypmp42") + std::string(6, '\0')), false},
      {"box longer than the head", Box(64, std::string("ftypmp42") + std::string(4, '\0')), false},
      {"no ftyp", Box(16, std::string("moovmp42") + std::string(4, '\0')), false},
      {"short", std::string("\0\0\0\x0c", 4) + "ftyp", false},
      {"icon-like size", Box(256, std::string("ftypmp42") + std::string(244, '\0')), false},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffsAsMp4(c.head), c.mp4) << c.label;
}

TEST(TutorialForm, CountsCharactersNotBytes) {
  EXPECT_EQ(CodePoints("烟雾 A"), 4u);
  EXPECT_EQ(CodePoints("😀x"), 2u);
  EXPECT_EQ(CodePoints(""), 0u);
}

}  // namespace
}  // namespace korvane::app

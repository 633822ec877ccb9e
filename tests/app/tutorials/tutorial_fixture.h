// Shared pieces of the tutorial tests: multipart bodies, small real MP4 files
// made by FFmpeg, and an API fixture with a private work folder whose
// tutorial objects are removed from the shared store afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/api_fixture.h"
#include "app/library/storage.h"
#include "app/tutorials/tutorial_library.h"
#include "platform/crypto.h"

namespace korvane::app {

struct FormPart {
  FormPart(std::string n, std::string b, std::string f = "")
      : name(std::move(n)), body(std::move(b)), file_name(std::move(f)) {}
  std::string name;
  std::string body;
  std::string file_name;  // set: sent as a file with Content-Type video/mp4
};

inline constexpr const char* kBoundary = "kvTestBoundary7MA4YWxkTrZu0gW";

inline std::string FormBody(const std::vector<FormPart>& parts, bool close = true) {
  std::string out;
  for (const auto& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.file_name.empty()) out += "; filename=\"" + p.file_name + "\"\r\nContent-Type: video/mp4";
    out += "\r\n\r\n" + p.body + "\r\n";
  }
  if (close) out += std::string("--") + kBoundary + "--\r\n";
  return out;
}

// A short H.264 MP4 from FFmpeg's test source (made once per process).
inline const std::string& SmallMp4() {
  static const std::string bytes = [] {
    std::string path = std::filesystem::temp_directory_path() / ("kv-tutorial-" + crypto::Token().substr(0, 12) + ".mp4");
    std::string cmd = "ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x90:rate=10 -t 1 -c:v libx264 "
                      "-pix_fmt yuv420p -movflags +faststart -y " + path;
    int rc = std::system(cmd.c_str());
    std::string out = rc == 0 ? testing::ReadFile(path) : "";
    std::filesystem::remove(path);
    return out;
  }();
  return bytes;
}

class TutorialApi : public ApiFixture {
 protected:
  void StartTutorials(std::map<std::string, std::string> env = {}) {
    work_ = std::filesystem::temp_directory_path() / ("kv-tut-work-" + crypto::Token().substr(0, 12));
    env["WORK_DIR"] = work_;
    StartApi(env);
  }
  void TearDown() override {
    if (server_) {
      for (const auto& owner : owners_) {
        server_->s3->RemovePrefix(Context::Background(), "utility-tutorials/" + owner + "/");
      }
    }
    ApiFixture::TearDown();
    std::error_code ec;
    if (!work_.empty()) std::filesystem::remove_all(work_, ec);
  }
  // A signed-in account with an id of its own (the store is shared by
  // programs running at once); returns the Cookie line.
  std::string Player(const std::string& name, std::string* id = nullptr) {
    std::string owner = name + "-" + crypto::Token().substr(0, 12);
    owners_.push_back(owner);
    if (id) *id = owner;
    return SignedIn(owner);
  }
  testing::HttpResult Publish(const std::string& cookie, const std::string& body) {
    return testing::Fetch("POST", base_ + "/api/utility/tutorials", {cookie, "X-Demo-Request: 1",
                          std::string("Content-Type: multipart/form-data; boundary=") + kBoundary}, body);
  }
  // Keys stored under the owner's tutorial prefix.
  std::vector<std::string> StoredKeys(const std::string& owner) {
    std::vector<std::string> keys;
    server_->s3->store().ForEachObject(Context::Background(), "utility-tutorials/" + owner + "/",
                                        [&](const objstore::ListedObject& o) {
                                          keys.push_back(o.key);
                                          return Status::OK();
                                        });
    return keys;
  }
  // Files left in the work folder (besides empty folders).
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(work_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path().filename());
    }
    return out;
  }

  std::string work_;
  std::vector<std::string> owners_;
};

}  // namespace korvane::app

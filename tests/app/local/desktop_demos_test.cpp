// Local demo folders through the real API, store and database: a temporary
// folder tree holding demos in every accepted form (and the traps around
// them) is scanned and imported.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/api_fixture.h"
#include "app/forged_match.h"
#include "app/local/archive_fixtures.h"
#include "app/library/storage.h"
#include "app/local/desktop_demos.h"
#include "app/pipeline/parse_worker.h"
#include "platform/jobs/types.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A missing file gives an empty string and no error, which is why several tests assert the size of
// the demo before they use it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders and replaces the content of an existing file. The temporary stream
// closes at the end of its statement, so the bytes are written out before a scan can look for
// them.
void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Write callback for libcurl. It must return the number of bytes it was given, since any other
// value makes curl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A POST that may take longer than the harness's 30-second client limit:
// expanding a bomb is bounded by the 2 GiB limit, not by a client's patience,
// and the suite's parallel tests can slow it down several times over.
testing::HttpResult SlowPost(const std::string& url, const std::string& cookie, const std::string& body) {
  testing::HttpResult r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  // cookie is sent as a header line just as it stands, so it must include the header's name.
  // curl_slist_append copies the text, which lets the temporaries of this loop go.
  for (const std::string& h : {cookie, std::string("X-Demo-Request: 1"), std::string("Content-Type: application/json")}) {
    list = curl_slist_append(list, h.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
  // Keeps curl from using signals for its timeouts, which do not mix well with a process that runs
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // curl keeps the pointer and does not copy, so body must stay alive until curl_easy_perform
  // returns. The size is given separately so that curl does not look for a terminating NUL.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  // ok says only that the transfer worked. An answer of 400 also sets it to true, so callers look
  // at status as well.
  r.ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// Read from disk once, at the first call, and shared by reference from then on.
const std::string& RealDemo() {
  static const std::string bytes = ReadAll(std::string(KORVANE_DEMOS_DIR) + "/14160.dem");
  return bytes;
}

// The suffix alone decides. a.dem.zip counts as a plain .zip, whereas a.gz has no kind, because
// .gz is accepted only after .dem.
TEST(DesktopDemoKinds, TestedOnTheLowerCasedNameInOrder) {
  std::map<std::string, std::string> cases = {
      {"a.dem", ".dem"},   {"A.DEM.GZ", ".dem.gz"}, {"a.dem.bz2", ".dem.bz2"}, {"a.Zip", ".zip"},
      {"a.dem.zip", ".zip"}, {"a.gz", ""},          {"a.demo", ""},            {"dem", ""}};
  for (const auto& [name, kind] : cases) EXPECT_EQ(DesktopDemoKind(name), kind) << name;
}

TEST(DesktopDemoTokens, SignedForOneAccountByOneProcess) {
  DesktopDemoFile f{"/home/p/Downloads", "5E\\match.dem", "5e", 1234, 1700000000123456789};
  std::string token = DesktopDemoID("key-1", "alice", f);
  auto back = ReadDesktopDemoID("key-1", "alice", token);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  EXPECT_EQ(back->root, f.root);
  EXPECT_EQ(back->relative, f.relative);
  EXPECT_EQ(back->modified, f.modified);

  // A token is a payload and a signature joined by a dot. Cutting at the first dot leaves the
  // payload alone, from which the unsigned and the badly signed cases below are built.
  std::string payload = token.substr(0, token.find('.'));
  struct {
    std::string key, owner, token;
  } refused[] = {
      {"key-1", "bob", token},                           // another account
      {"key-2", "alice", token},                         // another run of the service
      {"", "alice", token},                              // no scan key
      {"key-1", "alice", "A" + token},                   // payload changed
      {"key-1", "alice", payload},                       // no signature
      {"key-1", "alice", payload + ".zz" + token.substr(token.find('.') + 3)},  // not hex
  };
  // Whatever the cause, the answer is the same kMsgRescan: a wrong owner, key, payload or
  // signature just sends the user back to a new scan.
  for (const auto& c : refused) {
    EXPECT_EQ(ReadDesktopDemoID(c.key, c.owner, c.token).status().message(), kMsgRescan) << c.token;
  }
  // These tokens are properly signed, so it is the record itself that is refused, with
  // kMsgBadDesktopRecord and not kMsgRescan. A relative path must use single backslashes, must not
  // climb out of the root or start at a slash or drive, must avoid Windows device names such as
  // CON and lpt1 in either letter case, and must end in an accepted suffix.
  for (const char* rel : {"..\\outside.dem", "a\\..\\..\\b.dem", "/etc/x.dem", "a\\\\b.dem", "CON.dem",
                          "lpt1.dem.gz", "a/b.dem", "C:x.dem", "notes.txt", ""}) {
    DesktopDemoFile bad = f;
    bad.relative = rel;
    EXPECT_EQ(ReadDesktopDemoID("key-1", "alice", DesktopDemoID("key-1", "alice", bad)).status().message(),
              kMsgBadDesktopRecord)
        << rel;
  }
  // The path is good here and only the source is not one of the known ones.
  DesktopDemoFile unknown = f;
  unknown.source = "esea";
  EXPECT_EQ(ReadDesktopDemoID("key-1", "alice", DesktopDemoID("key-1", "alice", unknown)).status().message(),
            kMsgBadDesktopRecord);
}

TEST(DesktopDemoFolders, DefaultsFollowTheEnvironment) {
  // CS2_BIN names the program file. Dropping the file name and the two directories above it leaves
  // /g/game, from which the expected /g/game/csgo and its replays folder follow.
  std::map<std::string, std::string> env = {{"APPDATA", "/w/appdata"},     {"KORVANE_5E_DIR", "/w/5e"},
                                            {"CS2_BIN", "/g/game/bin/linuxsteamrt64/cs2"},
                                            {"KORVANE_DOWNLOADS", "/w/dl"}};
  // Values of the machine running the test would add folders that the expected list does not have.
  for (const char* unset : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) unsetenv(unset);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  auto folders = DefaultDesktopDemoFolders();
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  std::vector<std::string> got;
  for (const auto& f : folders) got.push_back(f.source + " " + f.folder);
  // The comparison is of whole vectors, so the order counts as much as the content.
  std::vector<std::string> want = {"perfect /w/appdata/Wmpvp/demo", "5e /w/5e/demo", "5e /w/5e/demos",
                                   "5e /w/5e/downloads", "5e /w/5e/replays", "5e /w/5e/record"};
  // Four folder names with three subfolders each give 12 entries, grouped by name.
  for (const char* name : {"5E对战平台", "5EPlay", "5EClient", "5E"}) {
    for (const char* sub : {"demo", "demos", "downloads"}) {
      want.push_back(std::string("5e /w/appdata/") + name + "/" + sub);
    }
  }
  // The named subfolders come before the Downloads folder that holds them. A file in Downloads/5E
  // is thereby counted for 5e and not once more for downloads, as the import test below checks.
  for (const char* rest : {"steam /g/game/csgo/replays", "steam /g/game/csgo", "perfect /w/dl/WMPVP", "5e /w/dl/5E",
                           "faceit /w/dl/FACEIT", "steam /w/dl/CS2", "downloads /w/dl"}) {
    want.push_back(rest);
  }
  EXPECT_EQ(got, want);
}

// Keeps the files of a test under one root with a random name. SetUp does not start the service: a
// test fills downloads_ first, then calls Start, then Scan, whose answer Listed turns into the
// tokens that Import needs.
class DesktopDemosTest : public ApiFixture {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("korvane-desktop-" + crypto::Token().substr(0, 12));
    downloads_ = root_ / "Downloads";
    work_ = root_ / "work";
    fs::create_directories(downloads_);
  }
  // The base is torn down first, so the folders are still there while it finishes.
  void TearDown() override {
    ApiFixture::TearDown();
    fs::remove_all(root_);
  }

  // emplace leaves the caller's values in place, so a test can override each default. Scan and
  // Import send the me_ that is set here, so Start has to come before them.
  void Start(std::map<std::string, std::string> env = {}) {
    env.emplace("KORVANE_DESKTOP", "true");
    env.emplace("KORVANE_DOWNLOADS", downloads_.string());
    env.emplace("WORK_DIR", work_.string());
    env.emplace("APP_MODE", "local");
    StartApi(env);
    me_ = SignedIn("alice");
  }

  // Parses without exceptions: a body that is not JSON gives a discarded value, and the failed
  // status check has already printed the raw text.
  json Scan(const json& body = json::object(), int want = 200) {
    auto r = Call("POST", "/api/desktop/demos/scan", me_, body.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The listed files by name → token.
  std::map<std::string, std::string> Listed(const json& scan) {
    // The key is the bare file name, so two files with one name in different folders would fall
    // into a single entry. Tests that look files up here give them distinct names.
    std::map<std::string, std::string> out;
    for (const auto& f : scan["files"]) out[f["name"]] = f["id"];
    return out;
  }

  // Without a cookie the request goes out as the account that Start signed in.
  testing::HttpResult Import(const std::string& token, const std::string& cookie = "") {
    return Call("POST", "/api/desktop/demos/import", cookie.empty() ? me_ : cookie, json{{"id", token}}.dump());
  }

  // A token this process would have signed for a file the scan never listed.
  std::string Forged(const std::string& relative, int64_t bytes = 100) {
    DesktopDemoFile f{downloads_.string(), relative, "downloads", bytes, 0};
    // Signed with the running service's own key and alice's name, so the signature holds and a
    // refusal has to come from what is found on disk.
    return DesktopDemoID(server_->desktop_scan_key, "alice", f);
  }

  // Directories are listed too, so an empty scratch directory left behind also counts. A work
  // folder that does not exist counts as empty.
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> out;
    if (!fs::exists(work_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(work_)) out.push_back(e.path().string());
    return out;
  }

  // An answer that is not the usual error object is returned raw, so that it shows up in the
  // failed comparison.
  std::string Error(const testing::HttpResult& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }

  fs::path root_, downloads_, work_;
  std::string me_;
};

TEST_F(DesktopDemosTest, OnlyLocalDesktopRequestsFromThisMachine) {
  Start();
  // The session is valid and only the Host header names another machine. The answer is a 404 with
  // the text for an unknown resource, not a refusal of access.
  auto foreign = Call("POST", "/api/desktop/demos/scan", me_, "{}", {"Host: example.com"});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Error(foreign), "找不到该资源");
  EXPECT_EQ(Scan()["complete"], true);
  // Ends the first service in the middle of the test. The old server and client are dropped and
  // env_ is cleared, so the second one starts from just the settings given below, and me_ must be
  // obtained again from it.
  ApiFixture::TearDown();
  server_.reset();
  http_.reset();
  env_.clear();
  StartApi({{"KORVANE_DESKTOP", "false"}, {"APP_MODE", "local"}});
  me_ = SignedIn("alice");
  for (const char* path : {"/api/desktop/demos/scan", "/api/desktop/demos/import"}) {
    auto r = Call("POST", path, me_, "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Error(r), "找不到该资源");
  }
}

TEST_F(DesktopDemosTest, ScanBodiesAreChecked) {
  Start();
  fs::create_directories(root_ / "extra");
  json eleven = json::array();
  // Each entry has the same form as the one accepted in the last case, and eleven of them together
  // are refused.
  for (int i = 0; i < 11; ++i) eleven.push_back({{"source", "steam"}, {"folder", (root_ / "extra").string()}});
  // Texts with a NUL inside are built with an explicit length. Made from a bare literal they would
  // end at the NUL, and the case would send an ordinary value.
  struct {
    json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"source", "esea"}}, 400, kMsgBadDemoSource},
      {{{"folders", eleven}}, 400, kMsgBadDemoSource},
      {{{"folders", {{{"source", "steam"}, {"folder", "relative/demos"}}}}}, 400, kMsgBadDemoFolder},
      {{{"folders", {{{"source", "steam"}, {"folder", "//server/share/demos"}}}}}, 400, kMsgBadDemoFolder},
      {{{"folders", {{{"source", "esea"}, {"folder", (root_ / "extra").string()}}}}}, 400, kMsgBadDemoFolder},
      // A null inside a folder counts as absent, as at the top: no source, no folder.
      {{{"folders", {{{"source", nullptr}, {"folder", (root_ / "extra").string()}}}}}, 400, kMsgBadDemoFolder},
      {{{"folders", {{{"source", "steam"}, {"folder", nullptr}}}}}, 400, kMsgBadDemoFolder},
      {{{"folders", {nullptr}}}, 400, kMsgBadDemoFolder},
      // A NUL would cut the folder short.
      {{{"folders", {{{"source", "steam"}, {"folder", (root_ / "extra").string() + std::string("\0x", 2)}}}}}, 400,
       kMsgBadDemoFolder},
      {{{"source", std::string("steam\0", 6)}}, 400, kMsgBadDemoSource},
      {{{"folders", {{{"source", "steam"}, {"folder", "  \"" + (root_ / "extra").string() + "\"  "}}}}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/api/desktop/demos/scan", me_, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Error(r), c.error) << c.body.dump();
    }
  }
  auto ok = Scan({{"folders", {{{"source", "steam"}, {"folder", "  \"" + (root_ / "extra").string() + "\" "}}}}});
  // Quotes and spaces around the folder are dropped; Downloads is still walked last.
  EXPECT_EQ(ok["folders"][ok["folders"].size() - 2], (json{{"source", "steam"}, {"folder", (root_ / "extra").string()}}));
  EXPECT_EQ(ok["folders"].back()["source"], "downloads");
}

// Linux allows any bytes in a name; such a file cannot be named in a token or
// an answer, so it is passed over (the scan says it is incomplete) instead of
// failing the whole scan.
TEST_F(DesktopDemosTest, NamesThatAreNotUtf8ArePassedOver) {
  const std::string& real = RealDemo();
  ASSERT_GT(real.size(), 8u);
  WriteFile(downloads_ / "good.dem", real);
  // The bytes 0xff and 0xfe never occur in UTF-8. On the next line it is the folder whose name is
  // bad, so the file inside is passed over although its own name is fine.
  WriteFile(downloads_ / "bad\xff\xfe.dem", real);
  WriteFile(downloads_ / "dir\xc0" / "inside.dem", real);
  Start();
  json scan = Scan();
  ASSERT_TRUE(scan.is_object());
  EXPECT_EQ(Listed(scan).size(), 1u) << scan.dump();
  EXPECT_EQ(Listed(scan).count("good.dem"), 1u);
  EXPECT_EQ(scan["complete"], false);
  EXPECT_EQ(Import(Listed(scan)["good.dem"]).status, 202);
}

TEST_F(DesktopDemosTest, EveryAcceptedFormIsListedAndImported) {
  const std::string& forged = testing::ForgedFullMatch();
  ASSERT_GT(forged.size(), 1000000u) << "the forge did not make the full match";
  const std::string& real = RealDemo();
  ASSERT_GT(real.size(), 8u);
  fs::path outside = root_ / "outside";
  WriteFile(outside / "secret.dem", real);
  WriteFile(downloads_ / "forged.dem", forged);
  WriteFile(downloads_ / "real.dem.gz", testing::Gzip(real));
  WriteFile(downloads_ / "real.dem.bz2", testing::Bzip2(real));
  WriteFile(downloads_ / "tiny.dem", "PBDEMS2");  // 7 bytes: ignored
  // Part of a real demo, still large enough to be listed. It is extended after the scan, so its
  // size no longer agrees with the token.
  WriteFile(downloads_ / "growing.dem", real.substr(0, 1000));
  WriteFile(downloads_ / "notdemo.dem.gz", testing::Gzip(std::string(4096, 'x')));
  std::string gz = testing::Gzip(real);
  // The header is intact and the data stops half-way, so this one fails during decompression with
  // kMsgDecompressFailed. The three files below are wrong from their first bytes and give
  // kMsgArchiveUnreadable.
  WriteFile(downloads_ / "cut.dem.gz", gz.substr(0, gz.size() / 2));
  // Not archives of their kind at all: a damaged gzip magic, plain text, a damaged bzip2 signature.
  WriteFile(downloads_ / "badhead.dem.gz", std::string("\x1f\x8c", 2) + gz.substr(2));
  WriteFile(downloads_ / "text.dem.gz", "this is no gzip stream, just text");
  std::string bz = testing::Bzip2(real);
  WriteFile(downloads_ / "badhead.dem.bz2", "BZx" + bz.substr(3));
  WriteFile(downloads_ / "a" / "b" / "c" / "d" / "deep.dem", real);          // three separators: entered
  WriteFile(downloads_ / "a" / "b" / "c" / "d" / "e" / "deeper.dem", real);  // four: not entered
  ASSERT_TRUE(testing::WriteZip((downloads_ / "match.zip").string(), {{"m.dem", real}}));  // no .dem.zip in Downloads
  ASSERT_TRUE(testing::WriteZip((downloads_ / "empty.dem.zip").string(), {{"readme.txt", "no demo here"}}));
  fs::create_directories(downloads_ / "5E");
  // Only one entry is a demo, since readme.txt does not count. The upper-case suffix is accepted,
  // and the stored name becomes Final.DEM: the folder is dropped and the letter case kept.
  ASSERT_TRUE(testing::WriteZip((downloads_ / "5E" / "one.zip").string(),
                                {{"readme.txt", "x"}, {"folder/Final.DEM", real}}));
  ASSERT_TRUE(testing::WriteZip((downloads_ / "5E" / "two.dem.zip").string(), {{"a.dem", real}, {"b.dem", real}}));
  // Hostile zips: more entries than any download, and a directory record that lies about its size.
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 5000; ++i) entries["e" + std::to_string(i) + ".txt"] = "x";
  ASSERT_TRUE(testing::WriteZip((downloads_ / "many.dem.zip").string(), entries));
  ASSERT_TRUE(testing::WriteZip((downloads_ / "crafted.dem.zip").string(), {{"m.dem", real}}));
  {
    std::string zip = ReadAll((downloads_ / "crafted.dem.zip").string());
    // The record that ends a zip starts with this signature. It is searched from the back because
    // it stands at the end of the file and compressed data could hold the same four bytes by
    // chance. At offsets 8 and 10 it keeps two 16-bit entry counts, for this disk and in total,
    // and both are overwritten below.
    size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(eocd, std::string::npos);
    for (size_t at : {eocd + 8, eocd + 10}) zip[at] = zip[at + 1] = '\xff';  // 65535 entries
    WriteFile(downloads_ / "crafted.dem.zip", zip);
  }
  // Both links lead to a genuine demo outside the scanned folder, so its content gives no reason
  // to leave it out. The forged tokens further down try the same two paths without a scan.
  fs::create_symlink(outside / "secret.dem", downloads_ / "escape.dem");
  fs::create_directory_symlink(outside, downloads_ / "linked");
  Start();

  json scan = Scan();
  auto listed = Listed(scan);
  std::set<std::string> names;
  for (const auto& [name, id] : listed) names.insert(name);
  // Being listed says nothing about the content: the damaged archives appear as well and fail only
  // when imported. match.zip is absent because a plain .zip is not taken from Downloads itself,
  // while one.zip in the 5E folder is.
  EXPECT_EQ(names, (std::set<std::string>{"forged.dem", "real.dem.gz", "real.dem.bz2", "growing.dem",
                                          "notdemo.dem.gz", "cut.dem.gz", "deep.dem", "empty.dem.zip", "one.zip",
                                          "two.dem.zip", "many.dem.zip", "crafted.dem.zip", "badhead.dem.gz",
                                          "text.dem.gz", "badhead.dem.bz2"}));
  EXPECT_EQ(scan["total"], names.size());
  // The two zips in Downloads/5E and the 13 other files make up the 15 names above.
  EXPECT_EQ(scan["counts"], (json{{"5e", 2}, {"downloads", 13}}));  // Downloads\5E counts for 5E only
  EXPECT_EQ(scan["complete"], true);
  EXPECT_TRUE(scan["unavailable"].empty());
  // Newest first. The times are compared as text, which gives the order in time only while all of
  // them are written in one fixed-width form.
  for (size_t i = 1; i < scan["files"].size(); ++i) {
    EXPECT_GE(scan["files"][i - 1]["modified"].get<std::string>(), scan["files"][i]["modified"].get<std::string>());
  }

  // The file still downloading grows after the scan.
  std::ofstream(downloads_ / "growing.dem", std::ios::binary | std::ios::app) << "more";
  struct {
    std::string name;
    int status;
    std::string error;
    std::string stored_name;
    size_t stored_bytes;
  } cases[] = {
      {"forged.dem", 202, "", "forged.dem", forged.size()},
      {"real.dem.gz", 202, "", "real.dem", real.size()},
      {"real.dem.bz2", 202, "", "real.dem", real.size()},
      {"one.zip", 202, "", "Final.DEM", real.size()},
      {"deep.dem", 202, "", "deep.dem", real.size()},
      {"two.dem.zip", 400, kMsgZipSeveralDemos, "", 0},
      {"empty.dem.zip", 400, kMsgZipNoDemo, "", 0},
      {"growing.dem", 400, kMsgFileChanged, "", 0},
      {"notdemo.dem.gz", 400, kMsgNotCs2Demo, "", 0},
      {"cut.dem.gz", 400, kMsgDecompressFailed, "", 0},
      {"badhead.dem.gz", 400, kMsgArchiveUnreadable, "", 0},
      {"text.dem.gz", 400, kMsgArchiveUnreadable, "", 0},
      {"badhead.dem.bz2", 400, kMsgArchiveUnreadable, "", 0},
      {"many.dem.zip", 400, kMsgArchiveUnreadable, "", 0},
      {"crafted.dem.zip", 400, kMsgArchiveUnreadable, "", 0},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    auto r = Import(listed[c.name]);
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.body;
    // Checked after refusals as well, since an import that fails half-way must also remove what it
    // had unpacked.
    EXPECT_TRUE(WorkFiles().empty()) << c.name << " left a scratch file";
    if (c.status != 202) {
      EXPECT_EQ(Error(r), c.error) << c.name;
      continue;
    }
    auto demo = json::parse(r.body);
    ids[c.name] = demo["id"];
    EXPECT_EQ(demo["name"], c.stored_name);
    EXPECT_EQ(demo["bytes"], c.stored_bytes);
    EXPECT_EQ(demo["status"], "queued");
    EXPECT_EQ(demo["source"], c.name == "one.zip" ? "5E 对战平台" : "本机下载目录");
    auto stored = server_->s3->store().HeadObject(Context::Background(), "demos/" + ids[c.name] + "/original.dem");
    ASSERT_TRUE(stored.ok()) << c.name;
  }
  // One job for each of the five accepted files and none for the ten refused ones.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'parse_demo'"), "5");

  // Links out of the folder are neither listed nor followed by a token this process signed.
  EXPECT_EQ(Error(Import(Forged("escape.dem", static_cast<int64_t>(real.size())))), kMsgFileGone);
  EXPECT_EQ(Error(Import(Forged("linked\\secret.dem", static_cast<int64_t>(real.size())))), kMsgFileGone);
  EXPECT_EQ(Error(Import(Forged("gone.dem"))), kMsgFileGone);
  // A token of another account, or of an earlier run of the service.
  std::string bob = SignedIn("bob");
  EXPECT_EQ(Error(Import(listed["forged.dem"], bob)), kMsgRescan);
  // The key used below is a fresh random one, in place of an earlier run's. The signature
  // therefore fails before the size or time in this record can matter.
  DesktopDemoFile earlier{downloads_.string(), "forged.dem", "downloads", static_cast<int64_t>(forged.size()), 0};
  EXPECT_EQ(Error(Import(DesktopDemoID(crypto::Token(), "alice", earlier))), kMsgRescan);

  // The same unchanged file answers the demo it became.
  auto again = Import(listed["forged.dem"]);
  // 202 announces a new demo and 200 one that was already there, so a client can tell the two
  // apart by the status.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["id"], ids["forged.dem"]);

  // The imported match goes on to ready through the parse job.
  jobs::Job job;
  job.kind = "parse_demo";
  job.args = {{"id", ids["forged.dem"]}};
  job.attempt = 1;
  job.max_attempts = 3;
  // Calls the handler directly instead of waiting for a worker, so the outcome is known as soon as
  // the call returns.
  auto outcome = ParseDemoJob(*server_, Context::Background(), job);
  EXPECT_EQ(outcome.kind(), jobs::JobOutcome::Kind::kSuccess) << outcome.status().ToString();
  EXPECT_EQ(db_->Scalar("SELECT status FROM demos WHERE id = '" + ids["forged.dem"] + "'"), "ready");

  // Deleted and imported again, the file becomes a new demo.
  db_->Exec("UPDATE demos SET deleted = true WHERE id = '" + ids["deep.dem"] + "'");
  auto fresh = Import(listed["deep.dem"]);
  EXPECT_EQ(fresh.status, 202) << fresh.body;
  EXPECT_NE(json::parse(fresh.body)["id"], ids["deep.dem"]);
  // Only the demo made by importing deep.dem a second time has a request_id with a colon after the
  // local- part. The first imports do not match the pattern, hence exactly one.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos WHERE request_id LIKE 'local-%:%'"), "1");
}

TEST_F(DesktopDemosTest, ConcurrentImportsOfOneFileMakeOneDemoAndATouchedFileIsRefused) {
  WriteFile(downloads_ / "real.dem", RealDemo());
  WriteFile(downloads_ / "touched.dem", RealDemo() + "x");
  Start();
  auto listed = Listed(Scan());
  // Content and size stay as they were and only the modification time moves back by an hour, which
  // is enough to make the file a changed one.
  fs::last_write_time(downloads_ / "touched.dem", fs::last_write_time(downloads_ / "touched.dem") - 1h);
  EXPECT_EQ(Error(Import(listed["touched.dem"])), kMsgFileChanged);
  // Each thread writes its own element, and both are joined before the results are read.
  testing::HttpResult results[2];
  std::thread a([&] { results[0] = Import(listed["real.dem"]); });
  std::thread b([&] { results[1] = Import(listed["real.dem"]); });
  a.join();
  b.join();
  // Either request may win, so the statuses are compared without regard to order: one creates the
  // demo with 202 and the other is given the same demo with 200.
  std::multiset<long> statuses = {results[0].status, results[1].status};
  EXPECT_EQ(statuses, (std::multiset<long>{200, 202})) << results[0].body << results[1].body;
  EXPECT_EQ(json::parse(results[0].body)["id"], json::parse(results[1].body)["id"]);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "1");
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM queue_jobs WHERE kind = 'parse_demo'"), "1");
}

// An import has 5 minutes for decompressing, storing and recording the demo
// (a 2 GiB .dem.bz2 needs them), which the common limit of other routes does
// not cut short.
TEST_F(DesktopDemosTest, AnImportHasItsOwnFiveMinutesNotTheCommonLimit) {
  WriteFile(downloads_ / "real.dem.bz2", testing::Bzip2(RealDemo()));
  Start();
  auto listed = Listed(Scan());
  // Made only after the scan, because a scan fails with 500 while this object is alive, as the
  // next line shows, and the import needs a token from a scan that worked.
  testing::NoCommonRouteTime none;
  EXPECT_EQ(Call("POST", "/api/desktop/demos/scan", me_, "{}").status, 500);  // the common limit is in force
  auto r = Import(listed["real.dem.bz2"]);
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "1");
}

// A file cut short while the import reads it (the player deletes or rewrites
// it) is a changed file, not a failure of the service.
TEST_F(DesktopDemosTest, AFileThatShrinksDuringTheImportIsAChangedFile) {
  fs::path path = downloads_ / "shrinking.dem";
  // Eight header bytes, the NUL included, and then 96 MiB of filler, so that the import is still
  // busy with the file when the cut comes.
  WriteFile(path, std::string("PBDEMS2\0", 8) + std::string(96 << 20, 'd'));
  // An old access time: the import's first read of the file sets it anew.
  timespec times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  // UTIME_OMIT leaves the modification time alone. An access time older than the modification time
  // is updated at the next read even under Linux's usual relatime mounts. On a mount that never
  // updates it, the cutter waits out its 3 seconds and then cuts anyway.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  Start();
  auto listed = Listed(Scan());
  ASSERT_EQ(listed.count("shrinking.dem"), 1u);
  std::thread cutter([&] {
    // Cut the file once the import has begun to read it (at the latest after 3 s).
    auto until = std::chrono::steady_clock::now() + 3s;
    struct stat st {};
    while (std::chrono::steady_clock::now() < until && ::stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec == 946684800) {
      std::this_thread::sleep_for(1ms);
    }
    // The first 4096 bytes stay, header included, so the file still begins like a demo and only
    // its length has changed.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  });
  auto r = Import(listed["shrinking.dem"]);
  cutter.join();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Error(r), kMsgFileChanged);
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "0");
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DesktopDemosTest, ScansStopAtThreeThousandFilesKeepingTheNewest) {
  fs::path many = root_ / "many";
  fs::create_directories(many);
  // 3050 steps of one second come to less than an hour, so all the times lie in the past.
  auto base = fs::file_time_type::clock::now() - 10h;
  for (int i = 0; i < 3050; ++i) {
    fs::path p = many / ("m" + std::to_string(i) + ".dem");
    // << stops at the end of the literal after 7 bytes, and the next line adds a NUL as the
    // eighth. With 7 bytes the file would be ignored, like tiny.dem in the import test.
    std::ofstream(p, std::ios::binary) << "PBDEMS2";
    std::ofstream(p, std::ios::binary | std::ios::app).put('\0');
    // No two files share a time, which the strict comparison at the end needs.
    fs::last_write_time(p, base + std::chrono::seconds(i));
  }
  Start();
  json scan = Scan({{"source", "faceit"}, {"folders", {{{"source", "faceit"}, {"folder", many.string()}}}}});
  // 50 files more than the limit are reported through complete being false. total and counts give
  // the 3000 that were kept, while files carries just 200 of them.
  EXPECT_EQ(scan["complete"], false);
  EXPECT_EQ(scan["total"], 3000);
  EXPECT_EQ(scan["counts"]["faceit"], 3000);
  ASSERT_EQ(scan["files"].size(), 200u);
  for (size_t i = 1; i < 200; ++i) {
    EXPECT_GT(scan["files"][i - 1]["modified"].get<std::string>(), scan["files"][i]["modified"].get<std::string>());
  }
}

TEST_F(DesktopDemosTest, DecompressionBombsEndQuicklyAndLeaveNothing) {
  // Also 33 * 64, as Bzip2ZeroBomb builds whole streams of 64 MiB and would round any other number
  // down.
  const int mib = 2112;  // 2 GiB and 64 MiB of zeros
  WriteFile(downloads_ / "bomb.dem.gz", testing::GzipZeroBomb(mib));
  WriteFile(downloads_ / "bomb.dem.bz2", testing::Bzip2ZeroBomb(mib));
  Start();
  auto listed = Listed(Scan({{"source", "downloads"}}));
  for (const char* name : {"bomb.dem.gz", "bomb.dem.bz2"}) {
    auto began = std::chrono::steady_clock::now();
    auto r = SlowPost(base_ + "/api/desktop/demos/import", me_, json{{"id", listed[name]}}.dump());
    auto took = std::chrono::steady_clock::now() - began;
    RecordProperty(std::string(name) + "_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(r.status, 400) << name << " " << r.body;
    std::string error = Error(r);
    // Either message will do. What is fixed is the 400, the bound on the time, an empty work
    // folder and no row in demos.
    EXPECT_TRUE(error == kMsgDemoSize || error == kMsgDecompressFailed) << name << " " << error;
    // About 3 s for the gzip and 12 s for the bzip2 bomb on an idle machine (libbz2
    // expands zeros at about 180 MB/s); the bound leaves room for a loaded one.
    EXPECT_LT(took, 120s) << name;
    EXPECT_TRUE(WorkFiles().empty()) << name;
  }
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM demos"), "0");
}

}  // namespace
}  // namespace korvane::app

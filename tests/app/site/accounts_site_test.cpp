// The public configuration, map assets and the desktop edition's routes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/accounts_fixture.h"

namespace korvane::app {
namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class SiteTest : public AccountsTest {
 protected:
  // A shared and a local map directory with index files, other assets, a
  // link out of the directory and a directory named like an index file.
  void MakeMaps() {
    shared_ = TempDir();
    local_ = TempDir();
    outside_ = TempDir();
    WriteFile(outside_ + "/secret.json", "{\"secret\":1}");
    WriteFile(shared_ + "/calibrations.json", "{\"maps\":[]}");
    WriteFile(shared_ + "/pro-lineups-ancient.json", "[]");
    WriteFile(shared_ + "/de_dust2.png", "PNGDATA0123456789");
    WriteFile(shared_ + "/notes.txt", "notes");
    WriteFile(shared_ + "/.hidden.json", "{}");
    ASSERT_EQ(symlink((outside_ + "/secret.json").c_str(), (shared_ + "/official-lineups.json").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret.json").c_str(), (shared_ + "/linked.json").c_str()), 0);
    ASSERT_EQ(mkdir((shared_ + "/radar-calibrations.json").c_str(), 0755), 0);
    WriteFile(local_ + "/calibrations.json", "{\"local\":true}");
    WriteFile(local_ + "/cs2util-lineups-mirage.json", "[]");
    WriteFile(local_ + "/Pro-lineups-upper.json", "[]");
  }
  std::string shared_, local_, outside_;
};

nlohmann::json Json(const testing::HttpResult& r) { return nlohmann::json::parse(r.body, nullptr, false); }

TEST_F(SiteTest, ConfigurationForLocalAndOtherMachines) {
  KORVANE_REQUIRE_ENGINES();
  MakeMaps();
  Start({{"APP_MODE", "local"}, {"KORVANE_DESKTOP", "true"}, {"SHARED_MAPS_DIR", shared_}, {"LOCAL_MAPS_DIR", local_},
         {"CLOUD_DEMO_UPLOAD_ENABLED", "true"}, {"INVITE_CODE", " , "}, {"BETA_ANNOUNCEMENT", "  hello  "},
         {"FEEDBACK_URL", "mailto:team@example.com"}, {"PUBLIC_SITE_URL", "https://user@korvane.example"},
         {"WEB_3D_ENABLED", "true"}});
  // This API process renders nothing itself; a worker says it can.
  db_.Exec("INSERT INTO tactical_renderers (id, seen_at) VALUES ('worker', now())");
  auto local = Get("/api/config", {"Host: localhost:8080"});
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.headers["cache-control"], "no-store");
  nlohmann::json want = {
      {"mode", "local"},
      {"inviteRequired", false},
      {"announcement", "hello"},
      {"feedbackUrl", "mailto:team@example.com"},
      {"publicSiteUrl", ""},
      {"web3D", true},
      {"cloudDemoUpload", false},
      {"tacticalExport", true},
      {"nativeExport", false},
      {"localPlayback", false},
      {"practice", false},
      {"mapAssets",
       {{"calibrations.json", {"/api/maps/shared/calibrations.json", "/api/maps/local/calibrations.json"}},
        {"cs2util-lineups-mirage.json", {"/api/maps/local/cs2util-lineups-mirage.json"}},
        {"pro-lineups-ancient.json", {"/api/maps/shared/pro-lineups-ancient.json"}}}},
      {"windowsDownload", ""},
      {"desktop", true},
  };
  EXPECT_EQ(Json(local), want);

  // Asked by name from another machine (through a LAN address) the same site
  // answers as a public one: no local assets, playback or desktop.
  auto remote = Json(Get("/api/config", {"Host: 192.168.1.20:8080"}));
  want["mode"] = "public";
  want["cloudDemoUpload"] = true;
  want["mapAssets"] = {{"calibrations.json", {"/api/maps/shared/calibrations.json"}},
                       {"pro-lineups-ancient.json", {"/api/maps/shared/pro-lineups-ancient.json"}}};
  want["desktop"] = false;
  EXPECT_EQ(remote, want);
}

TEST_F(SiteTest, MapAssetsStayInsideTheirDirectory) {
  KORVANE_REQUIRE_ENGINES();
  MakeMaps();
  Start({{"APP_MODE", "local"}, {"SHARED_MAPS_DIR", shared_}, {"LOCAL_MAPS_DIR", local_}});
  auto png = Get("/api/maps/shared/de_dust2.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.body, "PNGDATA0123456789");
  EXPECT_EQ(png.headers["content-type"], "image/png");
  EXPECT_EQ(png.headers["cache-control"], "private, no-cache");
  EXPECT_EQ(png.headers["cross-origin-resource-policy"], "same-origin");
  EXPECT_FALSE(png.headers["last-modified"].empty());
  auto part = Get("/api/maps/shared/de_dust2.png", {"Range: bytes=3-6"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "DATA");
  EXPECT_EQ(Get("/api/maps/shared/de_dust2.png", {"If-Modified-Since: " + png.headers["last-modified"]}).status, 304);
  EXPECT_EQ(Get("/api/maps/shared/calibrations.json").headers["content-type"], "application/json; charset=utf-8");

  for (const std::string& refused : std::vector<std::string>{"notes.txt", "De_dust2.png", ".hidden.json", "..%2F" + outside_.substr(5) + "%2Fsecret.json",
                              "a%2F..%2Fde_dust2.png", "official-lineups.json", "linked.json",
                              "radar-calibrations.json", "missing.json", "%2Fetc%2Fpasswd"}) {
    auto r = Get("/api/maps/shared/" + refused);
    EXPECT_EQ(r.status, 404) << refused;
    EXPECT_EQ(r.body, "404 page not found\n") << refused;
  }

  EXPECT_EQ(Get("/api/maps/local/calibrations.json", {"Host: localhost"}).body, "{\"local\":true}");
  EXPECT_EQ(Get("/api/maps/local/calibrations.json", {"Host: korvane.example"}).status, 404);
}

TEST_F(SiteTest, WindowsPackageDownload) {
  KORVANE_REQUIRE_ENGINES();
  std::string dir = TempDir();
  std::string archive = dir + "/package.zip";
  WriteFile(archive, "PK0123456789");
  Start({{"APP_MODE", "public"}, {"WINDOWS_INSTALLER_PATH", archive}});
  EXPECT_EQ(Json(Get("/api/config"))["windowsDownload"], "/api/desktop/download");
  auto whole = Get("/api/desktop/download");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "PK0123456789");
  EXPECT_EQ(whole.headers["content-type"], "application/zip");
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=Korvane-Windows-x64.zip");
  EXPECT_EQ(whole.headers["cache-control"], "no-cache");
  auto resumed = Get("/api/desktop/download", {"Range: bytes=6-", "If-Range: " + whole.headers["last-modified"]});
  EXPECT_EQ(resumed.status, 206);
  EXPECT_EQ(resumed.body, "456789");

  SetEnv("WINDOWS_DOWNLOAD_URL", "ftp://downloads.example/k.zip");
  EXPECT_EQ(Json(Get("/api/config"))["windowsDownload"], "/api/desktop/download");
  SetEnv("WINDOWS_DOWNLOAD_URL", "https://downloads.example/k.zip");
  EXPECT_EQ(Json(Get("/api/config"))["windowsDownload"], "https://downloads.example/k.zip");
  SetEnv("WINDOWS_DOWNLOAD_URL", "");
  SetEnv("WINDOWS_INSTALLER_PATH", dir);  // a directory is no package
  EXPECT_EQ(Json(Get("/api/config"))["windowsDownload"], "");
  EXPECT_EQ(Get("/api/desktop/download").body, "404 page not found\n");
}

TEST_F(SiteTest, DesktopStatusOnThisMachineOnly) {
  KORVANE_REQUIRE_ENGINES();
  std::string dir = TempDir();
  WriteFile(dir + "/ffmpeg", "");
  Start({{"APP_MODE", "local"}, {"KORVANE_DESKTOP", "true"}, {"NODE_BIN", "/bin/sh"}, {"FFMPEG_BIN", dir + "/ffmpeg"},
         {"KORVANE_CHROMIUM_READY", "true"}, {"CS2_BIN", "bin/sh"}, {"HLAE_BIN", dir + "/missing.exe"},
         {"KORVANE_PRACTICE_READY", "TRUE"}});
  auto status = Get("/api/desktop/status", {"Host: 127.0.0.1:8080"});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.headers["cache-control"], "no-store");
  nlohmann::json want = {{"database", true}, {"storage", true}, {"recorder", false}, {"node", true},
                         {"ffmpeg", false},  {"chromium", true}, {"cs2", false},      {"hlae", false},
                         {"practice", false}};
  EXPECT_EQ(Json(status), want);

  db_.Exec("INSERT INTO recorder_presence (view_configs, seen_at) VALUES (false, now() - interval '100 seconds')");
  EXPECT_EQ(Json(Get("/api/desktop/status"))["recorder"], false);
  db_.Exec("UPDATE recorder_presence SET seen_at = now() - interval '10 seconds'");
  SetEnv("FFPROBE_BIN", dir + "/ffmpeg");
  SetEnv("KORVANE_PRACTICE_READY", "true");
  want["recorder"] = true;
  want["ffmpeg"] = true;
  want["practice"] = true;
  EXPECT_EQ(Json(Get("/api/desktop/status")), want);

  EXPECT_EQ(Get("/api/desktop/status", {"Host: korvane.example"}).body, "404 page not found\n");
  server_->desktop_enabled = false;
  EXPECT_EQ(Get("/api/desktop/status").status, 404);
}

}  // namespace
}  // namespace korvane::app

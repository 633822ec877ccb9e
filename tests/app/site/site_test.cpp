#include "app/site/site.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::app {
namespace {

TEST(WebURL, KeepsHttpUrlsAndDropsEverythingElse) {
  struct Case {
    const char* in;
    bool mail;
    const char* want;
  } cases[] = {
      {"https://korvane.example", false, "https://korvane.example"},
      {"  http://127.0.0.1:8080/app?x=1  ", false, "http://127.0.0.1:8080/app?x=1"},
      {"HTTPS://Example.com/a", false, "https://Example.com/a"},
      {"https://user:pw@example.com", false, ""},
      {"https://user@example.com", false, ""},
      {"ftp://example.com", false, ""},
      {"https://", false, ""},
      {"example.com", false, ""},
      {"javascript:alert(1)", true, ""},
      {"mailto:team@example.com", false, ""},
      {"mailto:team@example.com", true, "mailto:team@example.com"},
      {"mailto:", true, ""},
      {"https://exa mple.com", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WebURL(c.in, c.mail), c.want) << c.in;
}

TEST(IsLoopbackRequest, NeedsLoopbackPeerAndLocalHostHeader) {
  EXPECT_TRUE(IsLoopbackRequest("127.0.0.1", "localhost:8080"));
  EXPECT_TRUE(IsLoopbackRequest("127.0.0.1", "127.0.0.1:8080"));
  EXPECT_TRUE(IsLoopbackRequest("::1", "[::1]:8080"));
  EXPECT_TRUE(IsLoopbackRequest("::1", "[::1]"));
  EXPECT_TRUE(IsLoopbackRequest("127.0.0.1", "localhost"));
  EXPECT_FALSE(IsLoopbackRequest("127.0.0.1", "korvane.example:8080"));  // rebinding guard
  EXPECT_FALSE(IsLoopbackRequest("192.0.2.7", "localhost:8080"));
  EXPECT_FALSE(IsLoopbackRequest("127.0.0.1", ""));
}

TEST(IsLoopbackRequest, ReadsTheHostHeaderStrictly) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[::1]:", true},  // an empty port is still a port
      {"::1", true},     // a bare IPv6 address
      {"localhost:", true},
      {"[::1]evil.example", false},
      {"[::1]evil.example:8080", false},
      {"[::1]:8080evil", false},
      {"[::1]:80:80", false},
      {"[::1", false},
      {"[127.0.0.1]", false},  // brackets hold IPv6 literals only
      {"localhost:8080x", false},
      {"localhost:x", false},
      {"localhost]", false},
      {"127.0.0.1:80]", false},
      {"localhost.evil.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackRequest("::1", c.host), c.local) << c.host;
}

TEST(PublicBlockedPath, HidesLocalOnlyApis) {
  for (const char* p : {"/api/maps/local/a.png", "/api/desktop/demos/scan", "/api/local-playback", "/api/practice",
                        "/api/practice/throw", "/api/demos/x/play-in-cs2", "/api/demos/x/game-feed",
                        "/api/demos/x/game-controls"}) {
    EXPECT_TRUE(PublicBlockedPath(p)) << p;
  }
  for (const char* p : {"/api/maps/shared/a.png", "/api/practices", "/api/demos/x", "/api/desktop/status",
                        "/api/local-playback/x"}) {
    EXPECT_FALSE(PublicBlockedPath(p)) << p;
  }
}

TEST(AppPage, ServesIndexOnlyAtApplicationPaths) {
  for (const char* p : {"/", "/library", "/nades", "/replay/abc123", "/highlights/x-1_2", "/exports/a"}) {
    EXPECT_TRUE(AppPage(p)) << p;
  }
  for (const char* p : {"/replay/a.b", "/replay/x/y", "/unknown", "/replay/", "/replay/ABC", "/settings/x",
                        "/library/"}) {
    EXPECT_FALSE(AppPage(p)) << p;
  }
  EXPECT_TRUE(AppPage("/replay/" + std::string(64, 'a')));
  EXPECT_FALSE(AppPage("/replay/" + std::string(65, 'a')));
}

TEST(SiteSettings, DefaultsFollowTheMode) {
  setenv("APP_MODE", "public", 1);
  unsetenv("NATIVE_EXPORT_ENABLED");
  setenv("TACTICAL_EXPORT_ENABLED", "TRUE", 1);
  setenv("INVITE_CODE", " a, ,b ,", 1);
  setenv("PUBLIC_SITE_URL", "https://u:p@x.example", 1);
  setenv("FEEDBACK_URL", "mailto:f@x.example", 1);
  SiteSettings s = SiteSettingsFromEnv();
  EXPECT_TRUE(s.is_public);
  EXPECT_FALSE(s.native);
  EXPECT_FALSE(s.tactical);
  EXPECT_EQ(s.invites, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.url, "");
  EXPECT_EQ(s.feedback, "mailto:f@x.example");
  setenv("APP_MODE", "local", 1);
  unsetenv("TACTICAL_EXPORT_ENABLED");
  s = SiteSettingsFromEnv();
  EXPECT_TRUE(s.native);
  EXPECT_TRUE(s.tactical);
  for (const char* v : {"APP_MODE", "INVITE_CODE", "PUBLIC_SITE_URL", "FEEDBACK_URL"}) unsetenv(v);
}

}  // namespace
}  // namespace korvane::app

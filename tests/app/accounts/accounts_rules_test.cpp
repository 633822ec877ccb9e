// Input rules of accounts and map assets that need no engines.
#include <gtest/gtest.h>

#include "app/accounts/auth_rules.h"
#include "app/site/maps.h"
#include "app/site/site.h"
#include "platform/crypto.h"

namespace korvane::app {
namespace {

TEST(AccountRules, EmailIsOneBareAddress) {
  EXPECT_EQ(NormaliseEmail("  MiXed.Case@Example.COM \n"), "mixed.case@example.com");
  for (std::string ok : {"a@b", "first.last+tag@example.com", "o'hara!#$%&*/=?^_`{|}~-@x.io", "用户@例子.公司",
                         "x@[192.0.2.1]"}) {
    EXPECT_TRUE(ValidEmail(ok)) << ok;
  }
  for (std::string bad : {"", "a", "a@", "@b", "a..b@c", ".a@b", "a.@b", "a@b.", "a@.b", "a b@c", "\"a\"@b",
                          "\"a b\"@c", "<a@b>", "name <a@b>", "a@b (note)", "(note)a@b", "a@b@c", "a@b,c@d",
                          "a@[1.2.3.4", "a\\b@c", "\xff@b", "a@b\x01"}) {
    EXPECT_FALSE(ValidEmail(bad)) << bad;
  }
  EXPECT_TRUE(ValidEmail("ab@" + std::string(251, 'd')));      // 254 bytes
  EXPECT_FALSE(ValidEmail("abc@" + std::string(251, 'd')));  // 255 bytes
}

// bcrypt in C stops at a NUL byte: a password with one must neither be stored
// nor open an account whose password is the part before it.
TEST(AccountRules, AddressesAreTrimmedAndLowerCasedByUnicode) {
  // An ideographic space from a Chinese input method, a no-break space, capitals beyond ASCII.
  EXPECT_EQ(NormaliseEmail("\u3000 Ärger@Example.COM\u3000"), "ärger@example.com");
  EXPECT_EQ(NormaliseEmail("\u00a0ÉCOLE@école.fr\t"), "école@école.fr");
  EXPECT_TRUE(ValidEmail(NormaliseEmail("Anne@Example.com\u3000")));
  EXPECT_EQ(Trim("\u3000 faceit \u2003"), "faceit");
  EXPECT_EQ(Trim("\xff "), "\xff") << "ill-formed bytes are kept, not trimmed";
}

TEST(AccountRules, PasswordsWithANulByteAreRefused) {
  const std::string nul("0123456789\0anything", 19);
  EXPECT_FALSE(AcceptableNewPassword(nul));
  EXPECT_TRUE(AcceptableNewPassword("0123456789"));
  EXPECT_FALSE(crypto::BcryptHash(nul, 4).ok());
  auto hash = crypto::BcryptHash("0123456789", 4);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(crypto::BcryptVerify("0123456789", *hash));
  EXPECT_FALSE(crypto::BcryptVerify(nul, *hash));
}

TEST(AccountRules, InviteCodesCompareTrimmedAgainstEveryCode) {
  EXPECT_TRUE(ValidInvite({}, ""));
  EXPECT_TRUE(ValidInvite({}, "anything"));
  const std::vector<std::string> codes = {"alpha", "beta"};
  for (std::string ok : {"alpha", " beta ", "\tbeta\n"}) EXPECT_TRUE(ValidInvite(codes, ok)) << ok;
  for (std::string bad : {"", " ", "alph", "alpha2", "ALPHA", "alpha,beta", "b eta"}) {
    EXPECT_FALSE(ValidInvite(codes, bad)) << bad;
  }
}

TEST(MapAssetRules, IndexFilesAndContentTypes) {
  for (std::string yes : {"calibrations.json", "official-lineups.json", "radar-calibrations.json",
                          "pro-lineups-ancient.json", "cs2util-lineups-de_mirage.json"}) {
    EXPECT_TRUE(MapIndexFile(yes)) << yes;
  }
  for (std::string no : {"calibrations.JSON", "pro-lineups-.png", "Pro-lineups-x.json", "lineups.json",
                         "pro-lineups-a/b.json", "pro-lineups-x.json.png", "xcalibrations.json"}) {
    EXPECT_FALSE(MapIndexFile(no)) << no;
  }
  EXPECT_EQ(MapContentType("x.json"), "application/json; charset=utf-8");
  EXPECT_EQ(MapContentType("de_dust2.png"), "image/png");
  EXPECT_EQ(MapContentType("a.webp"), "image/webp");
  EXPECT_EQ(MapContentType("a.jpg"), "image/jpeg");
  EXPECT_EQ(MapContentType("a.glb"), "model/gltf-binary");
  EXPECT_EQ(MapContentType("a.hdr"), "application/octet-stream");
  for (std::string none : {"a.txt", "a.jpeg", "a.PNG", "png", "a.json.gz"}) EXPECT_EQ(MapContentType(none), "") << none;
}

}  // namespace
}  // namespace korvane::app

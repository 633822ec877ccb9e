// Test fixture: a fresh bucket on the gateway named by S3_ENDPOINT,
// S3_ACCESS_KEY and S3_SECRET_KEY, removed again after the test. Tests are
// skipped when S3_ENDPOINT is unset (scripts/test always sets it).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/s3/client.h"

namespace korvane::s3 {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class S3BucketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("S3_ENDPOINT").empty()) GTEST_SKIP() << "S3_ENDPOINT is not set; run through scripts/test";
    ctx_ = Context::Background();
    std::random_device rd;
    char name[40];
    std::snprintf(name, sizeof name, "korvane-test-%08x%08x", rd(), rd());
    auto c = Client::Create(Options(name));
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    client_ = std::move(*c);
    Status s = client_->CreateBucket(ctx_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  void TearDown() override {
    if (!client_) return;
    client_->ForEachObject(ctx_, "", [&](const ListedObject& o) { return client_->DeleteObject(ctx_, o.key); });
    Status s = client_->DeleteBucket(ctx_);
    if (!s.ok()) std::fprintf(stderr, "removing test bucket %s: %s\n", client_->bucket().c_str(), s.ToString().c_str());
  }

  static ClientOptions Options(const std::string& bucket) {
    ClientOptions o;
    o.region = Env("S3_REGION").empty() ? "us-east-1" : Env("S3_REGION");
    o.bucket = bucket;
    o.endpoint = Env("S3_ENDPOINT");
    o.access_key = Env("S3_ACCESS_KEY");
    o.secret_key = Env("S3_SECRET_KEY");
    return o;
  }

  Status Put(const std::string& key, const std::string& data, const std::string& type = "application/octet-stream") {
    StringReader r(data);
    return client_->PutObject(ctx_, key, type, r, data.size());
  }

  ContextPtr ctx_;
  std::unique_ptr<Client> client_;
};

}  // namespace korvane::s3

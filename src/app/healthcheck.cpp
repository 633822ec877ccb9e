#include <curl/curl.h>

#include <cstdio>

#include "app/commands.h"

namespace korvane::app {

namespace {
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }
}  // namespace

int HealthcheckCommand(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fprintf(stderr, "healthcheck: cannot start the HTTP client\n");
    return 1;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 3000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "Get \"%s\": %s\n", url.c_str(), curl_easy_strerror(rc));
    return 1;
  }
  if (status != 200) {
    std::fprintf(stderr, "healthcheck HTTP %ld\n", status);
    return 1;
  }
  return 0;
}

}  // namespace korvane::app

// The data folder on Windows: the user's local application data. Settings
// are read as UTF-16 from the system and handed on as UTF-8.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/data_dir.h"

namespace korvane::platform {

namespace {

std::wstring Setting(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::string Utf8(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

std::string DefaultDataDir() {
  std::wstring local = Setting(L"LOCALAPPDATA");
  if (local.empty()) return "";
  return Utf8(std::filesystem::path(local) / L"Korvane");
}

std::string DataDir() {
  std::wstring set = Setting(L"DATA_DIR");
  if (set.empty()) return DefaultDataDir();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(set), ec);
  return Utf8(ec ? std::filesystem::path(set) : absolute.lexically_normal());
}

}  // namespace korvane::platform

#endif  // _WIN32

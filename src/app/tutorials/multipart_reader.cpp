/*
 * Splits a multipart body into parts while it streams in, using one buffer that Fill extends at
 * the back and the other methods consume from the front. Open takes the boundary from the request
 * header; after that the caller alternates Next, which yields a part's head, with Read, which
 * yields its content. Read stops at a delimiter and removes it, and Next relies on this: it drains
 * the current part through Read, then looks at the bytes after the delimiter to tell another head
 * from the end of the form.
 */
#include "app/tutorials/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace korvane::app {

namespace {

// Serves both as the size of one body read and as the size of the scratch buffer Next uses for
// skipping.
constexpr size_t kChunk = 64 * 1024;
// A part head longer than this is refused: ours hold two short lines.
constexpr size_t kMaxHead = 16 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "type; a=b; c="d"" into the lower-cased type and its parameters
// (names lower-cased, quoted values unescaped). False when malformed.
bool ParseHeaderValue(std::string_view v, std::string* type, std::map<std::string, std::string>* params) {
  size_t semi = v.find(';');
  *type = Lower(TrimOws(v.substr(0, semi)));
  if (type->empty()) return false;
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  // Each round reads one name=value pair. Runs of blanks and semicolons are skipped first, so
  // "a=b;; c=d;" parses like "a=b; c=d".
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) i++;
    if (i >= v.size()) break;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string name = Lower(TrimOws(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    std::string value;
    // A quoted value may contain semicolons, and a backslash takes the next character literally:
    // "x\";y" gives x";y. Searching for the next semicolon, as the unquoted branch does, would cut
    // such a value short.
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '\\' && i < v.size()) {
          value.push_back(v[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return false;
    } else {
      size_t end = v.find(';', i);
      value = std::string(TrimOws(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? v.size() : end;
    }
    if (name.empty()) return false;
    // emplace keeps the first value when a parameter is repeated.
    params->emplace(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace

Result<MultipartReader> MultipartReader::Open(http::Request& req) {
  std::string type;
  std::map<std::string, std::string> params;
  if (!ParseHeaderValue(req.Header("Content-Type"), &type, &params) || type != "multipart/form-data") {
    return Status::InvalidArgument("not a multipart/form-data body");
  }
  auto b = params.find("boundary");
  // Multipart boundaries are limited to 70 characters by the MIME standard.
  if (b == params.end() || b->second.empty() || b->second.size() > 70) {
    return Status::InvalidArgument("multipart body without a usable boundary");
  }
  return MultipartReader(req, b->second);
}

// The preamble is treated as a part already open, so the first Next skips it with the same code
// that skips unread content.
MultipartReader::MultipartReader(http::Request& req, std::string boundary)
    : req_(&req), delimiter_("\r\n--" + boundary), buf_("\r\n"), in_part_(true) {}

// The buffer is grown before the read and cut back to the bytes received, so after an error or at
// the end of the body it holds just what it held before.
Result<bool> MultipartReader::Fill() {
  size_t had = buf_.size();
  buf_.resize(had + kChunk);
  auto n = req_->ReadBody(buf_.data() + had, kChunk);
  buf_.resize(had + (n.ok() ? *n : 0));
  if (!n.ok()) return n.status();
  return *n > 0;
}

Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  if (!in_part_ || part_done_) return size_t{0};
  for (;;) {
    size_t at = buf_.find(delimiter_);
    // The delimiter is taken out here, leaving buf_ at the bytes that follow it. part_done_ makes
    // further calls return 0 until Next has opened another part.
    if (at == 0) {
      buf_.erase(0, delimiter_.size());
      part_done_ = true;
      return size_t{0};
    }
    // Bytes before a delimiter, or before the last bytes that could still
    // begin one, belong to the part.
    size_t safe = at != std::string::npos
                      ? at
                      : (buf_.size() >= delimiter_.size() ? buf_.size() - delimiter_.size() + 1 : 0);
    // With a 7-byte delimiter and 10 buffered bytes without a match, 10 - 7 + 1 = 4 bytes are
    // handed out and 6 stay, since they may be the start of a delimiter split between two reads.
    // Giving them out would put boundary bytes into the content.
    if (safe > 0) {
      size_t k = std::min(safe, n);
      std::copy_n(buf_.data(), k, buf);
      buf_.erase(0, k);
      return k;
    }
    auto more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status::Corruption("multipart body ended inside a part");
  }
}

Result<std::optional<FormPartHead>> MultipartReader::Next() {
  if (closed_) return std::optional<FormPartHead>();
  char scratch[kChunk];
  // Read returns 0 at once if the caller already reached the end of the part, so this loop
  // discards only what was left unread.
  for (;;) {
    auto n = Read(scratch, sizeof scratch);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
  }
  // Two bytes are needed to tell the closing "--" from the end of an ordinary delimiter line, and
  // they may not have arrived yet.
  while (buf_.size() < 2) {
    auto more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status::Corruption("multipart body ended after a delimiter");
  }
  if (buf_.compare(0, 2, "--") == 0) {
    // Once set, later calls return nullopt without touching the body, so text after the closing
    // delimiter is never parsed.
    closed_ = true;
    in_part_ = false;
    return std::optional<FormPartHead>();
  }
  auto head = ReadHead();
  if (!head.ok()) return head.status();
  in_part_ = true;
  part_done_ = false;
  return std::optional<FormPartHead>(std::move(*head));
}

Result<FormPartHead> MultipartReader::ReadHead() {
  // The delimiter line may carry white space before its line end; the head
  // ends at the first empty line.
  size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n");
    size_t first = buf_.find("\r\n");
    if (first != std::string::npos && TrimOws(std::string_view(buf_).substr(0, first)).empty() &&
        buf_.compare(first, 4, "\r\n\r\n") == 0) {
      end = first;  // a part without head lines
      break;
    }
    if (end != std::string::npos) break;
    // Without this bound, a head that never reaches an empty line would be collected in memory
    // until the body ends.
    if (buf_.size() > kMaxHead) return Status::Corruption("multipart part head too long");
    auto more = Fill();
    if (!more.ok()) return more.status();
    if (!*more) return Status::Corruption("multipart body ended inside a part head");
  }
  std::string_view head(buf_.data(), end);
  size_t line_end = head.find("\r\n");
  // Text left on the delimiter line means the boundary was only the beginning of a longer word, as
  // when "--XYZ" matches within "--XYZ1".
  if (!TrimOws(head.substr(0, line_end)).empty()) return Status::Corruption("multipart delimiter line malformed");
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  FormPartHead out;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Status::Corruption("multipart head line without a colon");
    std::string name = Lower(TrimOws(line.substr(0, colon)));
    std::string_view value = TrimOws(line.substr(colon + 1));
    if (name == "content-disposition") {
      std::string type;
      std::map<std::string, std::string> params;
      if (!ParseHeaderValue(value, &type, &params)) return Status::Corruption("multipart disposition malformed");
      out.form_data = type == "form-data";
      // Indexing the map creates an empty string for a missing parameter, which is how absence is
      // reported.
      out.name = params["name"];
      out.file_name = params["filename"];
    } else if (name == "content-type") {
      out.content_type = std::string(value);
    }
  }
  // head, line and value are views into buf_, so the erase has to wait until parsing is over. The
  // 4 bytes are the empty line, after which buf_ starts with the part's content.
  buf_.erase(0, end + 4);
  return out;
}

}  // namespace korvane::app

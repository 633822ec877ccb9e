// Publishing, listing and serving utility tutorials.
#include "app/tutorials/tutorial_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <filesystem>
#include <sstream>

#include <re2/re2.h>

#include "app/accounts/plans.h"
#include "app/accounts/quota.h"
#include "app/http/api_handler.h"
#include "app/http/request_frame.h"
#include "app/library/storage.h"
#include "app/pipeline/work_files.h"
#include "app/server.h"
#include "app/site/public_config.h"
#include "app/site/site.h"
#include "app/tutorials/mp4_sniff.h"
#include "app/tutorials/multipart_reader.h"
#include "app/tutorials/tutorial_recording.h"
#include "app/utility/utility_library.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "platform/pg/lock.h"
#include "platform/pg/tx.h"

namespace korvane::app {

void RegisterTakeRoutes(Server& s, Router& r);

size_t CodePoints(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

namespace {

using nlohmann::ordered_json;

struct TutorialMeta {
  std::string map, kind, title, target, instructions, request_id, recording_id;
};

bool KnownKind(const std::string& kind) {
  for (const char* k : {"smoke", "flash", "hegrenade", "molotov", "incendiary", "decoy"}) {
    if (kind == k) return true;
  }
  return false;
}

// Decodes the metadata JSON: an object whose keys name the fields without
// regard to case (a later key wins); other keys are ignored, null leaves a
// field empty, any other non-text value is a decoding error.
bool DecodeMeta(std::string_view text, TutorialMeta* out) {
  nlohmann::json doc;
  try {
    std::istringstream in{std::string(text)};
    in >> doc;  // the first JSON value; what follows it is not read
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object()) return false;
  std::pair<const char*, std::string*> fields[] = {
      {"map", &out->map},           {"kind", &out->kind},           {"title", &out->title},
      {"target", &out->target},     {"instructions", &out->instructions},
      {"requestid", &out->request_id}, {"recordingid", &out->recording_id}};
  for (const auto& [key, value] : doc.items()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& [name, field] : fields) {
      if (lower != name) continue;
      if (value.is_null()) break;
      if (!value.is_string()) return false;
      *field = value.get<std::string>();
    }
  }
  return true;
}

// A body read that failed: busy when the server had no room for the body
// (the same upload may succeed later), else the route's refusal `msg`.
Status ReadRefusal(http::ResponseWriter& w, const Status& read, const char* msg) {
  if (read.IsUnavailable()) return Busy(w);
  return ApiError(400, msg);
}

Result<TutorialMeta> ReadMeta(MultipartReader& form, http::ResponseWriter& w) {
  auto head = form.Next();
  if (!head.ok()) return ReadRefusal(w, head.status(), kMsgTutorialBadMetadata);
  if (!head->has_value() || !(*head)->form_data || (*head)->name != "metadata") {
    return ApiError(400, kMsgTutorialBadMetadata);
  }
  std::string text(kTutorialMetadataLimit, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = form.Read(text.data() + got, text.size() - got);
    if (!n.ok()) return ReadRefusal(w, n.status(), kMsgTutorialBadMetadata);
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  TutorialMeta meta;
  static const RE2 kRequestId("^[a-f0-9-]{36}$");
  if (!DecodeMeta(text, &meta) || !ValidPracticeMapName(meta.map) || !RE2::FullMatch(meta.request_id, kRequestId)) {
    return ApiError(400, kMsgTutorialBadMetadata);
  }
  if (!KnownKind(meta.kind)) return ApiError(400, kMsgTutorialBadKind);
  // The database client would end the text at a NUL ("a\0b" stored as "a").
  auto nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (nul(meta.recording_id)) return ApiError(400, kMsgTutorialBadMetadata);
  if (nul(meta.title) || nul(meta.target) || nul(meta.instructions)) return ApiError(400, kMsgTutorialBadText);
  meta.title = Trim(meta.title);
  meta.target = Trim(meta.target);
  meta.instructions = Trim(meta.instructions);
  if (meta.title.empty() || meta.target.empty() || CodePoints(meta.title) > 80 || CodePoints(meta.target) > 40 ||
      CodePoints(meta.instructions) > 1600) {
    return ApiError(400, kMsgTutorialBadText);
  }
  return meta;
}

// An open video file: an uploaded copy (removed on close) or a take's file.
class VideoFile : public objstore::Reader {
 public:
  VideoFile() = default;
  VideoFile(const VideoFile&) = delete;
  VideoFile& operator=(const VideoFile&) = delete;
  ~VideoFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A new empty file "tutorial-upload-*.mp4" in `dir`, held while it lives
  // and removed with this object.
  Status CreateIn(const std::string& dir) {
    auto entry = WorkEntry::NewFile(dir, "tutorial-upload-", ".mp4");
    if (!entry.ok()) return entry.status();
    upload_.emplace(std::move(*entry));
    fd_ = ::open(upload_->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return Status::IOError("open " + upload_->path() + ": " + std::strerror(errno));
    return Status::OK();
  }
  // Opens an existing file for reading; false when it cannot be opened.
  bool OpenExisting(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }

  Status Append(const char* data, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status::IOError(std::string("write tutorial upload: ") + std::strerror(errno));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return Status::OK();
  }

  Result<int64_t> Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Status::IOError(std::string("stat video: ") + std::strerror(errno));
    return static_cast<int64_t>(st.st_size);
  }
  Result<std::string> Head(size_t n) const {
    std::string out(n, '\0');
    ssize_t got = ::pread(fd_, out.data(), n, 0);
    if (got < 0) return Status::IOError(std::string("read video: ") + std::strerror(errno));
    out.resize(static_cast<size_t>(got));
    return out;
  }
  // objstore::Reader, from the start of the file.
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, offset_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Status::IOError(std::string("read video: ") + std::strerror(errno));
      offset_ += got;
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_ = -1;
  off_t offset_ = 0;
  std::optional<WorkEntry> upload_;  // an uploaded copy; removed after the file is closed
};

// Copies the next part, which must be the form field "video", into `file`.
Status CopyUploadedVideo(Server& s, MultipartReader& form, http::ResponseWriter& w, VideoFile& file) {
  auto head = form.Next();
  if (!head.ok()) return ReadRefusal(w, head.status(), kMsgTutorialUploadIncomplete);
  if (!head->has_value() || !(*head)->form_data || (*head)->name != "video") {
    return ApiError(400, kMsgTutorialNoVideoPart);
  }
  Status made = file.CreateIn(s.takes->work_dir());
  if (!made.ok()) return made;
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = form.Read(buf.data(), buf.size());
    if (!n.ok()) return ReadRefusal(w, n.status(), kMsgTutorialUploadIncomplete);
    if (*n == 0) return Status::OK();
    total += static_cast<int64_t>(*n);
    if (total > kTutorialVideoLimit) return ApiError(400, kMsgTutorialUploadIncomplete);
    Status w = file.Append(buf.data(), *n);
    if (!w.ok()) return w;
  }
}

// The recorded take named by the metadata: this owner's, this map's, ready.
Status OpenTakeVideo(Server& s, http::Request& req, const std::string& owner, const TutorialMeta& meta,
                     VideoFile& file) {
  if (!LocalRequest(s, req)) return ApiError(404, kMsgNotFoundRecord);
  auto take = s.takes->Current();
  if (!take || take->id() != meta.recording_id || take->owner() != owner || take->map() != meta.map ||
      take->phase() != TutorialRecording::Phase::kReady) {
    return ApiError(409, kMsgTutorialNoTake);
  }
  if (!file.OpenExisting(take->path())) return ApiError(409, kMsgTutorialTakeGone);
  return Status::OK();
}

// A publish copies up to 64 MiB to the store (and a take from the disk): as
// long as the HTTP server gives the upload itself, not the common limit.
std::chrono::milliseconds TutorialPublishLimit() { return std::chrono::minutes(5); }

void AnswerExisting(http::ResponseWriter& w, const std::string& id) { WriteJSON(w, 200, ordered_json{{"id", id}}); }

Status Publish(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner) {
  const ContextPtr& ctx = req.context();
  req.LimitBody(kTutorialBodyLimit);
  auto form = MultipartReader::Open(req);
  if (!form.ok()) return ApiError(400, kMsgTutorialNotMultipart);
  auto meta = ReadMeta(*form, w);
  if (!meta.ok()) return meta.status();

  const char* kExisting = "SELECT id FROM utility_tutorials WHERE owner = $1 AND request_id = $2";
  auto existing = s.db->Query(ctx, kExisting, {owner, meta->request_id});
  if (!existing.ok()) return existing.status();
  if (!existing->empty()) {
    AnswerExisting(w, (*existing)[0].Text(0));
    return Status::OK();
  }

  VideoFile video;
  Status got = meta->recording_id.empty() ? CopyUploadedVideo(s, *form, w, video)
                                          : OpenTakeVideo(s, req, owner, *meta, video);
  if (!got.ok()) return got;
  auto size = video.Size();
  if (!size.ok()) return size.status();
  if (*size < kTutorialVideoMin || *size > kTutorialVideoLimit) return ApiError(400, kMsgTutorialBadSize);
  auto head = video.Head(512);
  if (!head.ok()) return head.status();
  if (!SniffsAsMp4(*head)) return ApiError(400, kMsgTutorialNotMp4);

  auto tx = pg::Tx::Begin(ctx, *s.db);
  if (!tx.ok()) return tx.status();
  Status st = pg::LockXact(ctx, *tx, owner + meta->request_id, kTutorialRequestLockSeed);
  if (!st.ok()) return st;
  auto again = tx->Query(ctx, kExisting, {owner, meta->request_id});
  if (!again.ok()) return again.status();
  if (!again->empty()) {
    AnswerExisting(w, (*again)[0].Text(0));
    return Status::OK();
  }
  std::string id = crypto::Token();
  std::string key = "utility-tutorials/" + owner + "/" + meta->request_id + "/video.mp4";
  if (!(st = pg::LockXact(ctx, *tx, owner, kAccountLockSeed)).ok()) return st;
  if (!(st = EnsureStorage(ctx, s, *tx, owner, *size)).ok()) return st;
  if (!(st = s.s3->Put(ctx, key, "video/mp4", video, *size)).ok()) return st;
  auto inserted = tx->Exec(ctx,
                           "INSERT INTO utility_tutorials (id, owner, request_id, map, kind, title, target, "
                           "instructions, object_key, bytes) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                           {id, owner, meta->request_id, meta->map, meta->kind, meta->title, meta->target,
                            meta->instructions, key, *size});
  if (!inserted.ok()) return inserted.status();
  if (!(st = tx->Commit(ctx)).ok()) return st;
  WriteJSON(w, 201,
            ordered_json{{"id", id}, {"map", meta->map}, {"kind", meta->kind}, {"title", meta->title},
                         {"target", meta->target}, {"instructions", meta->instructions}});
  return Status::OK();
}

// Go-like integer reading: an optional sign and decimal digits; anything
// else (or out of range) reads as 0.
long long OffsetValue(const std::string& text) {
  size_t i = text.size() > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (i == text.size() || text.size() > 19) return 0;
  for (size_t j = i; j < text.size(); j++) {
    if (text[j] < '0' || text[j] > '9') return 0;
  }
  return std::stoll(text);
}

Status List(Server& s, http::Request& req, http::ResponseWriter& w) {
  std::string map = req.Query("map");
  if (!ValidPracticeMapName(map)) return ApiError(400, kMsgTutorialBadMap);
  long long offset = OffsetValue(req.Query("offset"));
  if (offset < 0 || offset > kTutorialMaxOffset) return ApiError(400, kMsgTutorialBadOffset);
  auto rows = s.db->Query(req.context(),
                          "SELECT id, map, kind, title, target, instructions FROM utility_tutorials WHERE map = $1 "
                          "ORDER BY created_at DESC, id LIMIT $2 OFFSET $3",
                          {map, static_cast<int64_t>(kTutorialsPerPage + 1), static_cast<int64_t>(offset)});
  if (!rows.ok()) return rows.status();
  ordered_json items = ordered_json::array();
  for (int i = 0; i < static_cast<int>(rows->size()) && i < kTutorialsPerPage; i++) {
    const auto& r = (*rows)[i];
    items.push_back(ordered_json{{"id", r.Text(0)}, {"map", r.Text(1)}, {"kind", r.Text(2)}, {"title", r.Text(3)},
                                 {"target", r.Text(4)}, {"instructions", r.Text(5)}});
  }
  ordered_json out{{"items", std::move(items)}};
  if (static_cast<int>(rows->size()) > kTutorialsPerPage) out["next"] = offset + kTutorialsPerPage;
  WriteJSON(w, 200, out);
  return Status::OK();
}

Status Video(Server& s, http::Request& req, http::ResponseWriter& w) {
  auto row = s.db->QueryRow(req.context(), "SELECT object_key FROM utility_tutorials WHERE id = $1",
                            {std::string(req.Param("id"))});
  if (!row.ok()) return row.status();
  w.SetHeader("Location", s.s3->Download(row->Text(0), ""));
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(307);
  return Status::OK();
}

}  // namespace

void RegisterTutorialRoutes(Server& s, Router& r) {
  auto open = [&](const char* pattern, Status (*f)(Server&, http::Request&, http::ResponseWriter&)) {
    r.Handle(pattern, Wrap(s, pattern, Auth::kNone,
                           [&s, f](http::Request& req, http::ResponseWriter& w, const std::string&) {
                             return f(s, req, w);
                           }));
  };
  HandleOwned(s, r, "POST /api/utility/tutorials", Publish, TutorialPublishLimit);
  open("GET /api/utility/tutorials", List);
  open("GET /api/utility/tutorials/{id}/video", Video);
  RegisterTakeRoutes(s, r);
}

}  // namespace korvane::app

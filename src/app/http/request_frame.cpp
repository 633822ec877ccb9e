#include "app/http/request_frame.h"

#include "platform/log.h"

namespace korvane::app {

namespace {
void WriteBody(http::ResponseWriter& w, int status, std::string text) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Content-Length", std::to_string(text.size()));
  w.WriteHeader(status);
  if (!w.WriteAll(std::move(text))) log::Debug("http write failed", {{"error", "client gone"}});
}
}  // namespace

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  WriteBody(w, status, EncodeJson(value));
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  WriteBody(w, status, EncodeJson(value));
}

void WriteJSONText(http::ResponseWriter& w, int status, std::string text) {
  WriteBody(w, status, EncodeJsonText(std::move(text)));
}

void WriteError(http::ResponseWriter& w, int status, std::string_view msg) {
  nlohmann::ordered_json body;
  body["error"] = msg;
  WriteJSON(w, status, body);
}

Status Decode(http::Request& req, nlohmann::json* out, std::initializer_list<JsonField> fields) {
  auto body = req.ReadAll(kMaxJsonBody);
  if (!body.ok()) {
    if (req.context()->Done()) return Status::Cancelled();
    return ApiError(400, kMsgInvalidBody);
  }
  switch (ParseJsonBody(*body, out)) {
    case BodyError::kInvalid: return ApiError(400, kMsgInvalidBody);
    case BodyError::kTrailing: return ApiError(400, kMsgOneValue);
    case BodyError::kNone: break;
  }
  if (!CheckFields(*out, fields)) return ApiError(400, kMsgInvalidBody);
  // The database client ends a text at a NUL and a jsonb column refuses one:
  // no text a request carries may hold it, whatever the route does with it.
  for (const auto& [key, value] : out->items()) {
    if (!HoldsNul(value)) continue;
    for (const auto& f : fields) {
      if (key == f.key) return ApiError(400, f.bad_text != nullptr ? f.bad_text : kMsgInvalidBody);
    }
  }
  // A null member counts as absent: handlers never see one.
  for (auto it = out->begin(); it != out->end();) {
    it = it->is_null() ? out->erase(it) : std::next(it);
  }
  return Status::OK();
}

Status Busy(http::ResponseWriter& w) {
  // Spooled bodies free their room as their requests end, within seconds.
  w.SetHeader("Retry-After", "5");
  return ApiError(503, kMsgBusy);
}

void AnswerError(http::Request& req, http::ResponseWriter& w, const std::string& route, const Status& err) {
  if (err.ok()) return;
  // The client went away (a deadline that passed is an error like any other).
  if (err.IsCancelled() || req.context()->Err().IsCancelled()) return;
  if (err.IsRefused()) {
    WriteError(w, err.http_status(), err.message());
    return;
  }
  if (err.IsNotFound()) {
    WriteError(w, 404, kMsgNotFoundRecord);
    return;
  }
  log::Error("request failed", {{"method", req.method()}, {"route", route}, {"error", err.ToString()}});
  WriteError(w, 500, kMsgInternal);
}

}  // namespace korvane::app

#include "demo/value.h"

#include <cmath>
#include <cstdio>

namespace korvane::demo {
namespace {

void AppendFloat(float v, std::string* out) {
  if (!std::isfinite(v)) {
    out->append("null");
    return;
  }
  char buf[32];
  // Nine significant digits round-trip every float exactly.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  out->append(buf);
}

}  // namespace

std::string_view ValueTypeName(ValueType t) {
  switch (t) {
    case ValueType::kNone: return "none";
    case ValueType::kBool: return "bool";
    case ValueType::kInt32: return "int32";
    case ValueType::kUInt32: return "uint32";
    case ValueType::kInt64: return "int64";
    case ValueType::kUInt64: return "uint64";
    case ValueType::kFloat: return "float32";
    case ValueType::kString: return "string";
    case ValueType::kFloatArray: return "float32[]";
  }
  return "?";
}

bool Value::AsInteger(int64_t* out) const {
  switch (type) {
    case ValueType::kInt32: *out = i32; return true;
    case ValueType::kUInt32: *out = u32; return true;
    case ValueType::kInt64: *out = i64; return true;
    case ValueType::kUInt64: *out = static_cast<int64_t>(u64); return true;
    default: return false;
  }
}

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out->append(buf);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string Value::ToJson() const {
  std::string out;
  switch (type) {
    case ValueType::kNone: out = "null"; break;
    case ValueType::kBool: out = b ? "true" : "false"; break;
    case ValueType::kInt32: out = std::to_string(i32); break;
    case ValueType::kUInt32: out = std::to_string(u32); break;
    case ValueType::kInt64: out = std::to_string(i64); break;
    case ValueType::kUInt64: out = std::to_string(u64); break;
    case ValueType::kFloat: AppendFloat(f, &out); break;
    case ValueType::kString: AppendJsonString(str, &out); break;
    case ValueType::kFloatArray:
      out.push_back('[');
      for (int i = 0; i < count; ++i) {
        if (i) out.push_back(',');
        AppendFloat(floats[i], &out);
      }
      out.push_back(']');
      break;
  }
  return out;
}

}  // namespace korvane::demo

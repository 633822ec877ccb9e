// The HTTP side of the folder store's presigned URLs: what a browser or a
// recorder agent reaches when it uses a URL the store signed, answered as
// an S3 bucket would answer it.
//
//   GET / HEAD   the object, with Range (206, 416), its stored Content-Type
//                and ETag, and the signed Content-Disposition when there is one
//   PUT          an object (Content-Type exactly as signed) or an upload
//                part (exactly the signed length); 200 with the ETag
// The request needs no session: the signature is its authority. Refusals
// carry S3's XML error body and status: 403 AccessDenied (expired) or
// SignatureDoesNotMatch (altered, foreign, another method, content type or
// length), 404 NoSuchKey / NoSuchUpload, 411 MissingContentLength, 400 for
// a short or over-long body (nothing stored).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/objstore/folder_store.h"

namespace korvane::objstore {

void ServeSignedRequest(const FolderStore& store, http::Request& req, http::ResponseWriter& w);

// The body a request may bring (for http::ServerOptions::body_limit_of): a
// signed PUT to the store's route brings its part's signed length, or at
// most `max_object` for a whole object; anything else `otherwise`.
uint64_t SignedBodyLimit(const FolderStore& store, std::string_view method, std::string_view target,
                         uint64_t max_object, uint64_t otherwise);

}  // namespace korvane::objstore

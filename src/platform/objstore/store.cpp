/*
 * Walks a listing by feeding each page's next_token back into ListObjects.
 */
#include "platform/objstore/store.h"

namespace korvane::objstore {

Status Store::ForEachObject(const ContextPtr& ctx, const std::string& prefix,
                            const std::function<Status(const ListedObject&)>& visit, int page_size) const {
  std::string token;
  // An empty token means both the first page and no further page, so the test comes after a
  // listing.
  do {
    Result<ObjectPage> page = ListObjects(ctx, prefix, token, page_size);
    if (!page.ok()) return page.status();
    for (const ListedObject& o : page->objects) {
      Status s = visit(o);
      if (!s.ok()) return s;
    }
    token = page->next_token;
  } while (!token.empty());
  return Status::OK();
}

}  // namespace korvane::objstore

// Recognising MP4 files by their first bytes, as browsers' content sniffing
// does (the MIME Sniffing Standard's signature for MP4). Pure; thread-safe.
#pragma once

#include <string_view>

namespace korvane::app {

// True when `head` (the first up to 512 bytes of a file) sniffs as video/mp4:
// an ftyp box whose size is a multiple of four and lies within `head`, with
// the major brand or a compatible brand starting "mp4". Bytes an earlier rule
// of the standard claims (the icon and cursor signatures) do not count.
bool SniffsAsMp4(std::string_view head);

}  // namespace korvane::app

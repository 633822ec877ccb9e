// Signon rewriting: the template's signon frames, adapted to a script.
//
// Copies every signon frame of the template with three changes: the file
// header and server info carry the script's map name (and the server info
// its tick interval), and the "userinfo" string table, both where the
// signon creates it and in the string table snapshot, holds the script's
// players instead of the template's (entry i = player i, user id i); the
// controller class's baseline loses the template's recording player.
// Throws demo::DecodeError when the template's messages are malformed.
#pragma once

#include "demo_writer.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {

// The first SteamID the game hands to bots (the rest follow in slot order).
constexpr uint64_t kBotSteamIdBase = 0x0140000100000000ull;

// The CMsgPlayerInfo of one player slot: a human's SteamID64 as xuid and
// SteamID; a bot has xuid 0, the fake-player flag and a bot SteamID.
std::string PlayerInfoMessage(const Script& s, int slot);

// Writes the rewritten signon frames; returns how many were written.
int WriteSignon(const TemplateDemo& t, const Script& s, DemoWriter& out);

}  // namespace korvane::forge

// WriteMatch: forges a whole demo from a script and a template.
//
// The signon comes from the template (signon_writer.h); then one packet
// frame per tick from 0 to the script's end tick, each with the net tick,
// the entity deltas of that tick and its game events, then the stop frame
// and the file info. The simulated world: the game rules entity (warm-up,
// match start, freeze time, round counters, bomb planted), four team
// entities with scores, one controller and one pawn per player (position,
// eye angles, health, armor, team, life state, flags, weapons, flash,
// spotted mask), weapon entities owned by the pawns, grenade projectiles
// along their scripted paths, fires, and the planted bomb. Output depends
// only on the inputs. Errors: IOError when the file cannot be written,
// InvalidArgument when the script names what the template lacks.
#pragma once

#include <string>

#include "platform/status.h"
#include "script.h"
#include "template_demo.h"

namespace korvane::forge {

Status WriteMatch(const TemplateDemo& t, const Script& s, const std::string& out_path);

}  // namespace korvane::forge

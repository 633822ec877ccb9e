// The replay records in one include: a demo becomes one Match and, per round,
// a RoundData; the analysis adds Highlight, Clip and Advice, the performance
// builder the MatchPerformance. See the included headers for each record and
// json.h for their JSON form.
#pragma once

#include "replay/model/event.h"
#include "replay/model/finding.h"
#include "replay/model/frame.h"
#include "replay/model/match.h"
#include "replay/model/round.h"
#include "replay/performance/model.h"

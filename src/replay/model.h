// The replay records in one include: a demo becomes one Match and, per round,
// a RoundData; the analysis adds Highlight, Clip and Advice, the performance
// builder the MatchPerformance. See the included headers for each record and
// model_json.h for their JSON form.
#pragma once

#include "replay/model_event.h"
#include "replay/model_finding.h"
#include "replay/model_frame.h"
#include "replay/model_match.h"
#include "replay/model_round.h"
#include "replay/performance_model.h"

/*
 * Builds the site's configuration document anew for each request. PublicConfig first settles
 * whether the caller counts as local, and that one answer then shapes the reported mode, several
 * feature flags and the map index list.
 */
#include "app/site/public_config.h"

#include <nlohmann/json.hpp>

#include "app/exports/renderer_presence.h"
#include "app/game/installation.h"
#include "app/site/desktop.h"
#include "app/site/maps.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/site/site.h"

namespace korvane::app {

bool LocalRequest(const Server& s, const http::Request& req) {
  return !s.site.is_public && IsLoopbackRequest(req.remote_address(), req.Header("Host"));
}

namespace {

// The game installation is found and its practice configuration installed.
bool PracticeConfigured() {
  auto inst = game::FindInstallation(game::GameSettingsFromEnv().cs2_bin);
  return inst.ok() && game::PracticeConfigsInstalled(*inst);
}

// Index file name -> URL paths; shared assets first, then (for local requests)
// the local directory's, so a name present in both has two entries.
nlohmann::json MapAssets(const Server& s, bool local) {
  // Starting from an object makes an empty result {} rather than null.
  nlohmann::json assets = nlohmann::json::object();
  auto add = [&](const std::string& dir, const std::string& prefix) {
    // push_back turns a new null entry into an array, so radar-calibrations.json in both folders
    // yields its shared URL, then its local one.
    for (const auto& name : ListMapIndexFiles(dir)) assets[name].push_back(prefix + name);
  };
  add(s.shared_maps, "/api/maps/shared/");
  if (local) add(s.local_maps, "/api/maps/local/");
  return assets;
}

}  // namespace

void PublicConfig(const Server& s, http::Request& req, http::ResponseWriter& w) {
  bool local = LocalRequest(s, req);
  const SiteSettings& site = s.site;
  nlohmann::ordered_json body;
  // The mode is per request: a local site reached from another machine answers "public".
  body["mode"] = local ? "local" : "public";
  // Tells only whether codes are set; the codes themselves stay out of the answer.
  body["inviteRequired"] = !site.invites.empty();
  body["announcement"] = site.announcement;
  body["feedbackUrl"] = site.feedback;
  body["publicSiteUrl"] = site.url;
  body["web3D"] = site.web3d;
  body["cloudDemoUpload"] = site.cloud_demo_upload && !local;
  body["tacticalExport"] = site.tactical && s.renderers->Available(req.context());
  body["nativeExport"] = site.native && !s.recorder_key.empty();
  body["localPlayback"] = local && s.original_view;
  // The order matters: && keeps the game lookup from running for requests that are not local.
  body["practice"] = local && PracticeConfigured();
  body["mapAssets"] = MapAssets(s, local);
  body["windowsDownload"] = WindowsDownloadURL(s);
  body["desktop"] = local && s.desktop_enabled;
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, body);
}

}  // namespace korvane::app

// The view-configuration routes of a signed-in account: list, import, choose
// the default and delete (at most 25 per account, one default).
#pragma once

namespace korvane::app {

class Server;
class Router;

void RegisterViewConfigRoutes(Server& s, Router& r);

}  // namespace korvane::app

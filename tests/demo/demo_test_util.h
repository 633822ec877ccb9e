// Helpers shared by the demo decoder tests: demo paths and a player lookup.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "demo/demo_parser.h"

namespace korvane::demo::testing {

inline std::string DemoPath(const std::string& name) { return std::string(KORVANE_DEMOS_DIR) + "/" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What a test checks about one player at one moment.
struct PlayerState {
  float x = 0, y = 0, z = 0, pitch = 0, yaw = 0;
  int32_t health = 0;
  uint32_t team = 0;
  std::string weapon_class;
  uint32_t weapon_item = 0;
};

inline float Coord(const Entity& e, const char* cell, const char* vec) {
  uint32_t c = e.Get(cell)->u32;
  return static_cast<float>(static_cast<double>(c) * 512.0 - 16384.0 + e.Get(vec)->f);
}

// The state of the player whose controller is entity slot + 1, or nullopt
// when the controller or pawn is missing.
inline std::optional<PlayerState> ReadPlayer(const DemoParser& p, int controller_index) {
  const Entity* controller = p.entity(controller_index);
  if (!controller) return std::nullopt;
  std::optional<Value> pawn_handle = controller->Get("m_hPlayerPawn");
  if (!pawn_handle) return std::nullopt;
  const Entity* pawn = p.entity_by_handle(pawn_handle->u64);
  if (!pawn) return std::nullopt;
  PlayerState s;
  s.x = Coord(*pawn, "CBodyComponent.m_cellX", "CBodyComponent.m_vecX");
  s.y = Coord(*pawn, "CBodyComponent.m_cellY", "CBodyComponent.m_vecY");
  s.z = Coord(*pawn, "CBodyComponent.m_cellZ", "CBodyComponent.m_vecZ");
  std::optional<Value> angles = pawn->Get("m_angEyeAngles");
  if (angles && angles->count >= 2) {
    s.pitch = angles->floats[0];
    s.yaw = angles->floats[1];
  }
  s.health = pawn->Get("m_iHealth")->i32;
  s.team = pawn->Get("m_iTeamNum")->u32;
  if (std::optional<Value> w = pawn->Get("m_pWeaponServices.m_hActiveWeapon")) {
    if (const Entity* weapon = p.entity_by_handle(w->u64)) {
      s.weapon_class = weapon->class_name();
      if (std::optional<Value> item = weapon->Get("m_iItemDefinitionIndex")) s.weapon_item = item->u32;
    }
  }
  return s;
}

}  // namespace korvane::demo::testing

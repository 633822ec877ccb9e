// Display names for what the replay data names in its own lower-case form:
// maps ("de_dust2" → "Dust II"), weapons ("m4a1-s" → "M4A1-S"), grenades and
// gear (in the interface's language). Pure; the pages and the drawing use it.

const MAP_NAMES: Record<string, string> = {
  de_dust2: "Dust II",
  de_mirage: "Mirage",
  de_inferno: "Inferno",
  de_nuke: "Nuke",
  de_overpass: "Overpass",
  de_ancient: "Ancient",
  de_anubis: "Anubis",
  de_vertigo: "Vertigo",
  de_train: "Train",
  de_cache: "Cache",
  de_cobblestone: "Cobblestone",
  de_basalt: "Basalt",
  de_edin: "Edin",
  de_thera: "Thera",
  de_mills: "Mills",
  de_memento: "Memento",
  de_assembly: "Assembly",
  de_palais: "Palais",
  de_whistle: "Whistle",
  de_grail: "Grail",
  de_jura: "Jura",
  de_agency: "Agency",
  cs_italy: "Italy",
  cs_office: "Office",
  ar_baggage: "Baggage",
  ar_shoots: "Shoots",
  ar_pool_day: "Pool Day",
};

// The map's key: the header's name without a folder part or a file extension.
export function mapKey(map: string | undefined): string {
  if (!map) return "";
  const base = map.split(/[\\/]/).pop() ?? map;
  return base.replace(/\.[a-z0-9]+$/i, "").toLowerCase();
}

// "de_dust2" → "Dust II"; an unknown map loses its prefix and is capitalised
// ("de_foo_bar" → "Foo Bar"); no map at all reads "未知地图".
export function mapName(map: string | undefined): string {
  const key = mapKey(map);
  if (!key) return "未知地图";
  const known = MAP_NAMES[key];
  if (known) return known;
  const bare = key.replace(/^(de|cs|ar|dz|gd)_/, "");
  return bare
    .split("_")
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");
}

// Weapons as the game prints them. Grenades, the knife and the bomb are
// translated; firearms keep their model names, which players use in every
// language.
const WEAPON_NAMES: Record<string, string> = {
  ak47: "AK-47",
  "ak-47": "AK-47",
  m4a4: "M4A4",
  m4a1: "M4A4",
  "m4a1-s": "M4A1-S",
  m4a1_silencer: "M4A1-S",
  awp: "AWP",
  "ssg 08": "SSG 08",
  ssg08: "SSG 08",
  "scar-20": "SCAR-20",
  scar20: "SCAR-20",
  g3sg1: "G3SG1",
  famas: "FAMAS",
  "galil ar": "Galil AR",
  galilar: "Galil AR",
  aug: "AUG",
  "sg 553": "SG 553",
  sg556: "SG 553",
  "desert eagle": "Desert Eagle",
  deagle: "Desert Eagle",
  "r8 revolver": "R8 Revolver",
  revolver: "R8 Revolver",
  "glock-18": "Glock-18",
  glock: "Glock-18",
  "usp-s": "USP-S",
  usp_silencer: "USP-S",
  p2000: "P2000",
  hkp2000: "P2000",
  p250: "P250",
  "five-seven": "Five-SeveN",
  fiveseven: "Five-SeveN",
  "tec-9": "Tec-9",
  tec9: "Tec-9",
  "cz75-auto": "CZ75-Auto",
  cz75a: "CZ75-Auto",
  "dual berettas": "Dual Berettas",
  elite: "Dual Berettas",
  "mac-10": "MAC-10",
  mac10: "MAC-10",
  mp9: "MP9",
  mp7: "MP7",
  "mp5-sd": "MP5-SD",
  mp5sd: "MP5-SD",
  "ump-45": "UMP-45",
  ump45: "UMP-45",
  p90: "P90",
  "pp-bizon": "PP-Bizon",
  bizon: "PP-Bizon",
  nova: "Nova",
  xm1014: "XM1014",
  "mag-7": "MAG-7",
  mag7: "MAG-7",
  "sawed-off": "Sawed-Off",
  "sawed off": "Sawed-Off",
  sawedoff: "Sawed-Off",
  m249: "M249",
  negev: "Negev",
  "zeus x27": "Zeus x27",
  taser: "Zeus x27",
  zeus: "Zeus x27",
  knife: "刀",
  c4: "C4",
  smoke: "烟雾弹",
  smokegrenade: "烟雾弹",
  flash: "闪光弹",
  flashbang: "闪光弹",
  hegrenade: "手雷",
  "high explosive grenade": "手雷",
  molotov: "燃烧瓶",
  incendiary: "燃烧弹",
  "incendiary grenade": "燃烧弹",
  decoy: "诱饵弹",
  "decoy grenade": "诱饵弹",
  world: "环境",
};

const GRENADES = new Set(["smoke", "smokegrenade", "flash", "flashbang", "hegrenade", "high explosive grenade", "molotov", "incendiary", "incendiary grenade", "decoy", "decoy grenade"]);

// "m4a1-s" → "M4A1-S", "smoke" → "烟雾弹"; knives of any kind read "刀"; an
// unknown name is shown with each word's first letter capitalised.
export function weaponName(weapon: string | undefined): string {
  if (!weapon) return "";
  const w = weapon.trim().toLowerCase();
  const known = WEAPON_NAMES[w];
  if (known) return known;
  if (w.startsWith("knife") || w.includes("bayonet") || w.includes("karambit") || w.endsWith(" knife")) return "刀";
  return w.replace(/(^|[\s-])([a-z])/g, (_, a: string, b: string) => a + b.toUpperCase());
}

export function isGrenade(weapon: string | undefined): boolean {
  return !!weapon && GRENADES.has(weapon.toLowerCase());
}

// The carried items in the order a player reads them: firearms first (primary
// before pistol), then grenades, then the bomb; the knife is left out.
export function sortItems(items: readonly string[]): string[] {
  const rank = (w: string) => (w === "c4" ? 4 : isGrenade(w) ? 3 : w.startsWith("knife") || w === "knife" ? 5 : PISTOLS.has(w) ? 2 : 1);
  return items.filter((w) => rank(w) !== 5).sort((a, b) => rank(a) - rank(b));
}

const PISTOLS = new Set([
  "glock-18", "usp-s", "p2000", "p250", "five-seven", "tec-9", "cz75-auto", "dual berettas", "desert eagle", "r8 revolver",
  "glock", "usp_silencer", "hkp2000", "fiveseven", "tec9", "cz75a", "elite", "deagle", "revolver",
]);

// Shapes of the service's JSON, as the front end reads them.

export interface PublicConfig {
  mode: string;
  inviteRequired: boolean;
  announcement: string;
  feedbackUrl: string;
  publicSiteUrl: string;
  cloudDemoUpload: boolean;
  tacticalExport: boolean;
  nativeExport: boolean;
  mapAssets: Record<string, string[]>;
  windowsDownload: string;
  desktop: boolean;
  localPlayback?: boolean;
  practice?: boolean;
}

// A grenade from one of the player's own demos (the utility library).
export interface RecordedThrow extends GameEvent {
  demoId: string;
  demoName: string;
  playerName: string;
  roundStart: number;
  roundEnd: number;
}

export type GrenadeKind = "smoke" | "flash" | "hegrenade" | "molotov" | "incendiary" | "decoy";

export interface Tutorial {
  id: string;
  map: string;
  kind: GrenadeKind;
  title: string;
  target: string;
  instructions: string;
}

export interface TutorialPage {
  items: Tutorial[];
  next?: number;
}

// The local tutorial take; empty values when the player has none.
export interface TakeStatus {
  id: string;
  map: string;
  phase: "" | "starting" | "recording" | "finishing" | "ready" | "error";
  message?: string;
}

export interface PracticeStatus {
  available: boolean;
  config: boolean;
  maps: string[];
  prepared?: string[];
  active?: { map: string };
  phase?: string;
  capture: boolean;
  engine: boolean;
}

export interface Account { id: string; email: string; plan: string }

export interface Usage {
  demoCount: number;
  maxDemoCount: number;
  storageBytes: number;
  reservedBytes: number;
  maxStorageBytes: number;
  activeExports: number;
  maxActiveExports: number;
  demoBytes: number;
  cloudDemoLimitBytes: number;
  plan: string;
}

export type DemoStatus = "uploading" | "queued" | "parsing" | "ready" | "failed" | "duplicate" | "retrying";

export interface Demo {
  id: string;
  name: string;
  source: string;
  bytes: number;
  status: DemoStatus;
  progress: number;
  error?: string;
  createdAt: string;
  map?: string;
  duplicateOf?: string;
}

export interface Point { x: number; y: number; z: number }
export interface Player { id: string; name: string; side: string }
export interface Round {
  number: number;
  start: number;
  live: number;
  end: number;
  ct: number;
  t: number;
  winner?: string;
  resolvedAt?: number;
  economy?: RoundEconomy;
}
// One side's money and equipment at the freeze-time end, and its kind of buy.
export interface TeamEconomy { money: number; equipment: number; buy: "" | "pistol" | "eco" | "force" | "full"; players: string[] }
export interface RoundEconomy { ct: TeamEconomy; t: TeamEconomy }
export interface Bounds { minX: number; maxX: number; minY: number; maxY: number }

export interface State {
  id: string;
  side: string;
  position?: Point;
  yaw?: number;
  pitch?: number;
  alive: boolean;
  hp: number;
  weapon?: string;
  visual?: { scoped?: boolean };
  money?: number;
  armor?: number;
  helmet?: boolean;
  kit?: boolean;
  items?: string[];
}
export interface Bomb { position?: Point; status: string; carrier?: string }
export interface Frame {
  ms: number;
  tick: number;
  players: State[];
  bomb?: Bomb;
  score?: { ct: number; t: number };
  fires?: Point[];
}
export interface TrailPoint { ms: number; x: number; y: number; z: number }
export interface Trail { id: string; weapon: string; points: TrailPoint[]; flightEnd?: number }
export interface UtilityEffect {
  kind: string;
  start: number;
  end: number;
  position: Point;
  side?: string;
  estimatedEnd?: boolean;
}
export interface GameEvent {
  id: string;
  kind: string;
  round: number;
  ms: number;
  tick: number;
  actor?: string;
  target?: string;
  side?: string;
  targetSide?: string;
  weapon?: string;
  headshot?: boolean;
  defuseTiming?: { remainingMs: number; requiredMs: number }; // on "c4_defuse_begin"
  damage?: number;
  flashMs?: number;
  position?: Point;
  assister?: string;
}
export interface RoundData extends Round {
  frames: Frame[];
  trails: Trail[];
  effects?: UtilityEffect[];
  events: GameEvent[];
}

export interface SkillScores {
  understanding: number | null;
  aim: number | null;
  utility: number | null;
  movement: number | null;
  fundamentals: number | null;
}
export interface PlayerPerformance {
  player: string;
  rounds: number;
  kills: number;
  deaths: number;
  damage: number;
  survived: number;
  tradeKills: number;
  damageSupport: number;
  utilityDamage: number;
  enemyFlashes: number;
  friendlyFlashes: number;
  objectives: number;
  clutches: number;
  axes: (number | null)[];
  score: number | null;
  skills: SkillScores;
  mechanics: { shots: number; hitShots: number; headHitShots: number };
  // Absent in reviews stored before it was counted.
  scoreboard?: Scoreboard;
}
export interface Scoreboard {
  assists: number;
  headshotKills: number;
  kastRounds: number;
  tradedDeaths: number;
  openingKills: number;
  openingDeaths: number;
  multiKills: [number, number, number, number];
}
export interface MatchPerformance { rounds: number; ctWins: number; tWins: number; players: PlayerPerformance[] }

export interface Match {
  schema: number;
  map: string;
  gameVersion?: string;
  source?: string;
  tickRate: number;
  players: Player[] | null;
  rounds: Round[];
  bounds: Bounds;
  warnings: string[];
  performance?: MatchPerformance;
  visualVersion?: number;
}

export interface AdvicePoint { eventId: string; ms: number; label: string; player?: string }
export interface Advice {
  id: string;
  player: string;
  round: number;
  ms: number;
  kind: string;
  verdict: string;
  decision?: boolean;
  title: string;
  evidence: string;
  confidence: string;
  action: string;
  eventIds: string[];
  points?: AdvicePoint[];
  note?: string;
}
export interface Highlight {
  id: string;
  player: string;
  round: number;
  type: string;
  label: string;
  kills: GameEvent[];
  evidence: string[];
  window?: { start: number; end: number; startTick: number; opponents: number; outcome: string };
}
export interface Findings {
  advice: Advice[];
  highlights: Highlight[];
  performance: MatchPerformance | null;
  reviewStatus: string;
}

// Exports (tactical map videos and in-game recordings).
export interface ExportSelection { id: string; perspective: "killer" | "victim" }
export interface ExportSpec {
  mode: "tactical" | "native";
  view: string;
  fps: number;
  width: number;
  merged: boolean;
  continuous?: boolean;
  perspective?: string;
  before: number;
  after: number;
  smartPadding?: boolean;
  killIds: string[] | null;
  selections?: ExportSelection[];
  player?: string;
  rounds?: number[];
  weapon?: string;
  type?: string;
  viewConfigId?: string;
  viewConfig?: { id: string; name: string; commands: string[] };
  recording?: RecordingOptions;
}
// Options only an in-game recorder reads.
export interface RecordingOptions {
  xray: boolean;
  progressBar: boolean;
  killFeedOnly: boolean;
  firstPerson?: "observer" | "trueview" | "mirv";
  radar?: "all" | "pov";
  voiceTeammates?: boolean;
  voiceOpponents?: boolean;
}
export interface Clip {
  demoId?: string;
  player: string;
  round: number;
  start: number;
  end: number;
  startTick: number;
  endTick: number;
  killIds: string[];
  perspective?: string;
}
export type ExportStatus = "queued" | "waiting_recorder" | "recording" | "exporting" | "retrying" | "ready" | "failed" | "cancelling" | "cancelled";
export interface ExportJob {
  id: string;
  demoId: string;
  demoName: string;
  spec: ExportSpec;
  clips: Clip[];
  status: ExportStatus;
  progress: number;
  error?: string;
  files: string[];
  createdAt: string;
}
export interface ViewConfigItem { id: string; name: string; default: boolean; count: number; skipped?: number; commands?: string[]; dropped?: string[] }

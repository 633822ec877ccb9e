/*
 * Holds the whole PostgreSQL schema as one constant script and hands it out unchanged through a
 * single accessor; nothing here opens a connection. ApplySchema in server.cpp runs the text with
 * ExecScript under kSchemaLock, then migrates the job queue on the same connection. User data
 * hangs off app_users by cascading foreign keys: deleting an account removes its sessions,
 * tutorials, view settings and demos, and a demo takes its rounds, their segments and its exports
 * along. In the other direction, statement triggers on the replay tables write a fresh
 * replay_version into demos, so code that changes those rows need not bump it.
 */
#include "app/schema.h"

namespace korvane::app {

namespace {

// Statements run top to bottom, so a table must precede the foreign keys that name it, and an
// added column must precede its index, as purge_pending does. CREATE TABLE IF NOT EXISTS leaves an
// existing table untouched: a column written only there reaches new databases alone. Functions are
// replaced at each start, but triggers are looked up by name, so a changed trigger definition
// needs a new name to reach an old database. For t = 'replay_rounds' and e = 'inserted' the loop
// creates replay_rounds_inserted, AFTER INSERT, calling replay_rows_changed. Partial unique
// indexes allow one default view per owner and one undeleted demo per owner and hash.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS app_users (
  id text PRIMARY KEY,
  email text NOT NULL UNIQUE,
  password_hash bytea NOT NULL
);
ALTER TABLE app_users ADD COLUMN IF NOT EXISTS plan text NOT NULL DEFAULT 'free';

CREATE TABLE IF NOT EXISTS app_sessions (
  token_hash bytea PRIMARY KEY,
  user_id text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS app_sessions_expiry ON app_sessions (expires_at);
CREATE INDEX IF NOT EXISTS app_sessions_user ON app_sessions (user_id);

CREATE TABLE IF NOT EXISTS utility_tutorials (
  id text PRIMARY KEY,
  owner text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
  request_id text NOT NULL,
  map text NOT NULL,
  kind text NOT NULL,
  title text NOT NULL,
  target text NOT NULL,
  instructions text NOT NULL,
  object_key text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (owner, request_id)
);
ALTER TABLE utility_tutorials ADD COLUMN IF NOT EXISTS bytes bigint;
CREATE INDEX IF NOT EXISTS utility_tutorials_map ON utility_tutorials (map, created_at DESC, id);

CREATE TABLE IF NOT EXISTS utility_library_preferences (
  owner text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
  item_key text NOT NULL,
  flagged boolean NOT NULL,
  hidden boolean NOT NULL,
  PRIMARY KEY (owner, item_key)
);

CREATE TABLE IF NOT EXISTS view_configs (
  id text PRIMARY KEY,
  owner text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
  name text NOT NULL,
  commands jsonb NOT NULL,
  is_default boolean NOT NULL DEFAULT false,
  updated_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (owner, name)
);
CREATE UNIQUE INDEX IF NOT EXISTS view_configs_default ON view_configs (owner) WHERE is_default;

CREATE TABLE IF NOT EXISTS recorder_presence (
  view_configs boolean PRIMARY KEY,
  seen_at timestamptz NOT NULL,
  busy boolean NOT NULL DEFAULT false
);
ALTER TABLE recorder_presence ADD COLUMN IF NOT EXISTS native_options boolean NOT NULL DEFAULT false;

CREATE TABLE IF NOT EXISTS tactical_renderers (
  id text PRIMARY KEY,
  seen_at timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS demos (
  id text PRIMARY KEY,
  owner text NOT NULL REFERENCES app_users(id) ON DELETE CASCADE,
  request_id text NOT NULL,
  name text NOT NULL,
  source text NOT NULL,
  bytes bigint NOT NULL,
  object_key text NOT NULL,
  upload_id text,
  sha256 text,
  duplicate_of text,
  status text NOT NULL DEFAULT 'uploading',
  progress int NOT NULL DEFAULT 0,
  error text NOT NULL DEFAULT '',
  match jsonb,
  deleted boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (owner, request_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS demos_ready_hash ON demos (owner, sha256)
  WHERE sha256 IS NOT NULL AND NOT deleted;
CREATE INDEX IF NOT EXISTS demos_owner_date ON demos (owner, created_at DESC) WHERE NOT deleted;
ALTER TABLE demos ADD COLUMN IF NOT EXISTS review_version int NOT NULL DEFAULT 0;
ALTER TABLE demos ADD COLUMN IF NOT EXISTS replay_bytes bigint;
-- The token of the demo's newest parse run: only that run may publish or record its status.
ALTER TABLE demos ADD COLUMN IF NOT EXISTS parse_run text;
-- A duplicate whose files are still to be removed from the store.
ALTER TABLE demos ADD COLUMN IF NOT EXISTS purge_pending boolean NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS demos_purge_pending ON demos (created_at) WHERE purge_pending;
CREATE INDEX IF NOT EXISTS demos_upload_expiry ON demos (created_at) WHERE NOT deleted AND status = 'uploading';

CREATE TABLE IF NOT EXISTS replay_rounds (
  demo_id text NOT NULL REFERENCES demos(id) ON DELETE CASCADE,
  number int NOT NULL,
  meta jsonb NOT NULL,
  PRIMARY KEY (demo_id, number)
);

CREATE TABLE IF NOT EXISTS replay_segments (
  demo_id text NOT NULL,
  round int NOT NULL,
  from_ms bigint NOT NULL,
  to_ms bigint NOT NULL,
  object_key text NOT NULL,
  PRIMARY KEY (demo_id, round, from_ms),
  FOREIGN KEY (demo_id, round) REFERENCES replay_rounds(demo_id, number) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS replay_events (
  demo_id text NOT NULL,
  round int,
  id text NOT NULL,
  ms bigint NOT NULL,
  kind text NOT NULL,
  data jsonb NOT NULL,
  PRIMARY KEY (demo_id, id),
  FOREIGN KEY (demo_id, round) REFERENCES replay_rounds(demo_id, number) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS replay_events_range ON replay_events (demo_id, round, ms);

-- A demo's replay version: a new number from one sequence whenever any of its
-- replay rounds, segments or events is inserted, changed or removed, by
-- whatever statement. A reader that built something from those rows at one
-- version knows it unchanged while the version is the same, without reading
-- the rows again. Statement triggers: one update of the demo per statement,
-- however many rows it touched.
ALTER TABLE demos ADD COLUMN IF NOT EXISTS replay_version bigint NOT NULL DEFAULT 0;
CREATE SEQUENCE IF NOT EXISTS replay_versions;
CREATE OR REPLACE FUNCTION replay_rows_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE demos SET replay_version = nextval('replay_versions')
   WHERE id IN (SELECT demo_id FROM changed_rows);
  RETURN NULL;
END $$;
CREATE OR REPLACE FUNCTION replay_rows_updated() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE demos SET replay_version = nextval('replay_versions')
   WHERE id IN (SELECT demo_id FROM old_rows UNION SELECT demo_id FROM new_rows);
  RETURN NULL;
END $$;
CREATE OR REPLACE FUNCTION replay_rows_truncated() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  UPDATE demos SET replay_version = nextval('replay_versions');
  RETURN NULL;
END $$;
-- Created only where missing: creating a trigger locks its table against
-- writes, and the schema runs at every start while other processes publish.
DO $$
DECLARE
  t text;
  e text;
BEGIN
  FOREACH t IN ARRAY ARRAY['replay_rounds', 'replay_segments', 'replay_events'] LOOP
    FOREACH e IN ARRAY ARRAY['inserted', 'deleted', 'updated', 'truncated'] LOOP
      IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgrelid = t::regclass AND tgname = t || '_' || e) THEN
        EXECUTE format('CREATE TRIGGER %I AFTER %s ON %I %s FOR EACH STATEMENT EXECUTE FUNCTION %I()',
                       t || '_' || e,
                       CASE e WHEN 'inserted' THEN 'INSERT' WHEN 'deleted' THEN 'DELETE'
                              WHEN 'updated' THEN 'UPDATE' ELSE 'TRUNCATE' END,
                       t,
                       CASE e WHEN 'inserted' THEN 'REFERENCING NEW TABLE AS changed_rows'
                              WHEN 'deleted' THEN 'REFERENCING OLD TABLE AS changed_rows'
                              WHEN 'updated' THEN 'REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows'
                              ELSE '' END,
                       CASE e WHEN 'updated' THEN 'replay_rows_updated' WHEN 'truncated' THEN 'replay_rows_truncated'
                              ELSE 'replay_rows_changed' END);
      END IF;
    END LOOP;
  END LOOP;
END $$;

CREATE TABLE IF NOT EXISTS replay_findings (
  demo_id text NOT NULL,
  round int,
  kind text NOT NULL,
  id text NOT NULL,
  ms bigint NOT NULL,
  data jsonb NOT NULL,
  PRIMARY KEY (demo_id, kind, id),
  FOREIGN KEY (demo_id, round) REFERENCES replay_rounds(demo_id, number) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS exports (
  id text PRIMARY KEY,
  demo_id text NOT NULL REFERENCES demos(id) ON DELETE CASCADE,
  fingerprint text NOT NULL,
  spec jsonb NOT NULL,
  clips jsonb NOT NULL,
  status text NOT NULL DEFAULT 'queued',
  progress int NOT NULL DEFAULT 0,
  error text NOT NULL DEFAULT '',
  output jsonb NOT NULL DEFAULT '[]',
  recorder_meta jsonb,
  lease_token_hash bytea,
  lease_until timestamptz,
  attempts int NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (demo_id, fingerprint)
);
CREATE INDEX IF NOT EXISTS exports_claim ON exports (status, created_at);
ALTER TABLE exports ADD COLUMN IF NOT EXISTS output_bytes bigint;
CREATE INDEX IF NOT EXISTS exports_demo_status ON exports (demo_id, status);

CREATE TABLE IF NOT EXISTS export_sources (
  export_id text NOT NULL REFERENCES exports(id) ON DELETE CASCADE,
  demo_id text NOT NULL REFERENCES demos(id) ON DELETE CASCADE,
  PRIMARY KEY (export_id, demo_id)
);
CREATE INDEX IF NOT EXISTS export_sources_demo ON export_sources (demo_id);

CREATE TABLE IF NOT EXISTS export_local_cleanup (
  id text PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now()
);
)SQL";

}  // namespace

// The view points at a string literal with static storage, so it stays valid for the life of the
// process and can be read from several threads. Run the text as one script: the function bodies
// and the DO block contain semicolons inside dollar quotes, so splitting it at semicolons would
// cut them apart. The caller must hold kSchemaLock, because IF NOT EXISTS does not stop two
// sessions from both finding an object missing and one of them then failing to create it.
std::string_view SchemaText() { return kSchema; }

}  // namespace korvane::app

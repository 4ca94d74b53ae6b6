// Written by the store tests from the scripts of migration_scripts.cpp: never edit it by hand.
#include <string_view>

#include "kova/storage/migrations.hpp"

namespace kova::storage {

namespace {

// Creates the whole database schema from nothing in one transaction and marks migrations 1 to 27
// as applied. It expects an empty database: the CREATE statements have no IF NOT EXISTS and fail
// on a table that is there. The order matters, as indexes follow their tables and the
// sqlite_sequence row needs that table, which SQLite makes with the first AUTOINCREMENT table.
// Ordinary tables are STRICT, so SQLite refuses values of a wrong type; research_search is a
// virtual table and needs FTS5. Upserts elsewhere rely on the primary keys declared here.
constexpr std::string_view script = R"sql(BEGIN IMMEDIATE;
CREATE TABLE schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
) STRICT;
CREATE TABLE dashboards (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL UNIQUE CHECK (sort_order >= 0)
) STRICT;
CREATE TABLE widgets (
  id TEXT PRIMARY KEY,
  dashboard_id TEXT NOT NULL REFERENCES dashboards(id) ON DELETE CASCADE,
  widget_type TEXT NOT NULL,
  title TEXT NOT NULL,
  config_json TEXT NOT NULL,
  x INTEGER NOT NULL,
  y INTEGER NOT NULL,
  width INTEGER NOT NULL CHECK (width > 0),
  height INTEGER NOT NULL CHECK (height > 0),
  z_index INTEGER NOT NULL CHECK (z_index >= 0),
  minimized INTEGER NOT NULL CHECK (minimized IN (0, 1)),
  maximized INTEGER NOT NULL CHECK (maximized IN (0, 1)),
  restore_x INTEGER,
  restore_y INTEGER,
  restore_width INTEGER,
  restore_height INTEGER,
  settings_open INTEGER NOT NULL CHECK (settings_open IN (0, 1)),
  sort_order INTEGER NOT NULL CHECK (sort_order >= 0), popout_json TEXT,
  UNIQUE (dashboard_id, sort_order)
) STRICT;
CREATE INDEX widgets_dashboard_id_idx ON widgets(dashboard_id);
CREATE TABLE workspace_state (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  active_dashboard_id TEXT NOT NULL,
  active_widget_id TEXT,
  next_z_index INTEGER NOT NULL CHECK (next_z_index >= 0),
  updated_at TEXT NOT NULL
) STRICT;
CREATE TABLE application_settings (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  settings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE TABLE chart_drawings (
  symbol_key TEXT PRIMARY KEY,
  drawings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE TABLE saved_news (
  id TEXT PRIMARY KEY,
  headline TEXT NOT NULL,
  source TEXT NOT NULL,
  url TEXT NOT NULL,
  summary TEXT NOT NULL,
  symbols_json TEXT NOT NULL,
  category TEXT NOT NULL,
  published_at TEXT NOT NULL,
  saved_at TEXT NOT NULL
) STRICT;
CREATE INDEX saved_news_saved_at_idx ON saved_news(saved_at DESC);
CREATE TABLE news_snapshot (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  items_json TEXT NOT NULL,
  stored_at TEXT NOT NULL
) STRICT;
CREATE TABLE price_alerts (
  id TEXT PRIMARY KEY,
  instrument_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  display_name TEXT NOT NULL,
  asset_class TEXT NOT NULL CHECK (asset_class IN ('equity', 'etf', 'index', 'currency', 'commodity', 'future', 'bond', 'crypto', 'option')),
  currency TEXT NOT NULL,
  exchange TEXT,
  contract_multiplier TEXT NOT NULL,
  provider_symbol TEXT NOT NULL,
  provider_dataset TEXT,
  parameter TEXT NOT NULL CHECK (parameter IN ('price', 'change', 'pctChange')),
  operator TEXT NOT NULL CHECK (operator IN ('above', 'below')),
  threshold TEXT NOT NULL,
  armed INTEGER NOT NULL CHECK (armed IN (0, 1)),
  enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
  created_at TEXT NOT NULL
) STRICT;
CREATE INDEX price_alerts_created_at_idx ON price_alerts(created_at DESC);
CREATE TABLE price_alert_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  parameter TEXT NOT NULL CHECK (parameter IN ('price', 'change', 'pctChange')),
  operator TEXT NOT NULL CHECK (operator IN ('above', 'below')),
  threshold TEXT NOT NULL,
  value TEXT NOT NULL,
  fired_at TEXT NOT NULL
) STRICT;
CREATE INDEX price_alert_events_fired_at_idx ON price_alert_events(fired_at DESC);
CREATE TABLE paper_account (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  base_currency TEXT NOT NULL,
  opening_cash TEXT NOT NULL,
  created_at TEXT NOT NULL
) STRICT;
CREATE TABLE paper_fills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  instrument_id TEXT NOT NULL,
  symbol TEXT NOT NULL,
  display_name TEXT NOT NULL,
  asset_class TEXT NOT NULL CHECK (asset_class IN ('equity', 'etf', 'index', 'currency', 'commodity', 'future', 'bond', 'crypto', 'option')),
  currency TEXT NOT NULL,
  exchange TEXT,
  contract_multiplier TEXT NOT NULL,
  provider_symbol TEXT NOT NULL,
  provider_dataset TEXT,
  quantity TEXT NOT NULL,
  price TEXT NOT NULL,
  fees TEXT NOT NULL,
  filled_at TEXT NOT NULL,
  origin TEXT NOT NULL CHECK (origin IN ('manual', 'order')),
  note TEXT NOT NULL
, broker TEXT CHECK (broker IS NULL OR broker IN ('alpaca', 'ibkr')), broker_mode TEXT CHECK (broker_mode IS NULL OR broker_mode IN ('paper', 'live')), broker_account TEXT) STRICT;
CREATE INDEX paper_fills_filled_at_idx ON paper_fills(filled_at DESC);
CREATE INDEX paper_fills_symbol_idx ON paper_fills(symbol, filled_at);
CREATE TABLE paper_order_fills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  broker_order_id TEXT NOT NULL,
  client_order_id TEXT NOT NULL,
  cumulative_quantity TEXT NOT NULL,
  cumulative_average_price TEXT NOT NULL,
  paper_fill_id INTEGER NOT NULL,
  recorded_at TEXT NOT NULL,
  UNIQUE (broker_order_id, cumulative_quantity)
) STRICT;
CREATE TABLE chat_conversations (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('channel', 'direct', 'group')),
  name TEXT NOT NULL,
  topic TEXT,
  other_user_id TEXT,
  last_activity TEXT,
  is_request INTEGER NOT NULL CHECK (is_request IN (0, 1)),
  sort_order INTEGER NOT NULL
) STRICT;
CREATE TABLE chat_profiles (
  user_id TEXT PRIMARY KEY,
  handle TEXT NOT NULL,
  display_name TEXT NOT NULL,
  avatar_url TEXT,
  presence TEXT NOT NULL
) STRICT;
CREATE TABLE chat_messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  sender_handle TEXT,
  sender_display_name TEXT,
  content TEXT NOT NULL,
  reply_to_id TEXT,
  reply_to_excerpt TEXT,
  reply_to_sender TEXT,
  reactions_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  edited_at TEXT,
  deleted INTEGER NOT NULL CHECK (deleted IN (0, 1))
) STRICT;
CREATE INDEX chat_messages_conversation_idx ON chat_messages(conversation_id, created_at DESC);
CREATE TABLE chat_read_state (
  conversation_id TEXT PRIMARY KEY,
  last_read_at TEXT NOT NULL
) STRICT;
CREATE TABLE instrument_resolution_cache (
  provider TEXT NOT NULL,
  symbol TEXT NOT NULL,
  instrument_json TEXT NOT NULL,
  stored_at TEXT NOT NULL, priced_by TEXT,
  PRIMARY KEY (provider, symbol)
) STRICT;
CREATE TABLE market_digests (
  channel TEXT NOT NULL,
  digest_date TEXT NOT NULL,
  session TEXT NOT NULL CHECK (session IN ('morning', 'evening')),
  message_id INTEGER NOT NULL,
  posted_at TEXT NOT NULL,
  edition_json TEXT NOT NULL,
  stored_at TEXT NOT NULL,
  PRIMARY KEY (channel, digest_date, session)
) STRICT;
CREATE INDEX market_digests_date_idx ON market_digests(channel, digest_date DESC);
CREATE TABLE broker_links (
  broker_id TEXT NOT NULL CHECK (broker_id IN ('alpaca', 'ibkr')),
  mode TEXT NOT NULL CHECK (mode IN ('paper', 'live')),
  host TEXT CHECK (host IS NULL OR host IN ('tws', 'gateway')),
  address TEXT,
  port INTEGER CHECK (port IS NULL OR (port >= 1 AND port <= 65535)),
  client_id INTEGER CHECK (client_id IS NULL OR client_id >= 1),
  account_id TEXT,
  state TEXT NOT NULL,
  message TEXT,
  armed_account_id TEXT,
  armed_at TEXT,
  observed_at TEXT,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (broker_id, mode)
) STRICT;
CREATE TABLE ibkr_contracts (
  contract_id INTEGER PRIMARY KEY,
  symbol TEXT NOT NULL,
  local_symbol TEXT NOT NULL,
  security_type TEXT NOT NULL,
  exchange TEXT NOT NULL,
  currency TEXT NOT NULL,
  multiplier TEXT NOT NULL,
  resolved_at TEXT NOT NULL
) STRICT;
CREATE INDEX ibkr_contracts_symbol_idx ON ibkr_contracts(symbol, security_type);
CREATE TABLE order_submissions (
  client_ref TEXT PRIMARY KEY,
  broker_id TEXT NOT NULL CHECK (broker_id IN ('alpaca', 'ibkr')),
  mode TEXT NOT NULL CHECK (mode IN ('paper', 'live')),
  account_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('claimed', 'placed', 'refused', 'unknown')),
  perm_id INTEGER,
  api_order_id INTEGER,
  client_id INTEGER,
  conid INTEGER,
  symbol TEXT NOT NULL,
  signed_quantity TEXT NOT NULL,
  order_type TEXT NOT NULL,
  limit_price TEXT,
  message TEXT,
  submitted_at TEXT NOT NULL,
  settled_at TEXT
) STRICT;
CREATE INDEX order_submissions_perm_idx ON order_submissions(perm_id) WHERE perm_id IS NOT NULL;
CREATE INDEX order_submissions_state_idx ON order_submissions(state, submitted_at DESC);
CREATE TABLE broker_selection (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  broker_id TEXT CHECK (broker_id IS NULL OR broker_id IN ('alpaca', 'ibkr')),
  mode TEXT CHECK (mode IS NULL OR mode IN ('paper', 'live')),
  selected_at TEXT NOT NULL,
  CHECK ((broker_id IS NULL AND mode IS NULL) OR (broker_id IS NOT NULL AND mode IS NOT NULL))
) STRICT;
CREATE INDEX paper_fills_book_idx ON paper_fills(broker, broker_mode, filled_at);
CREATE TABLE journal_folders (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  position INTEGER NOT NULL
) STRICT;
CREATE TABLE journal_notes (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('day', 'trade', 'free')),
  subject_key TEXT,
  folder_id TEXT,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((kind = 'free') = (subject_key IS NULL))
) STRICT;
CREATE INDEX journal_notes_subject_idx ON journal_notes(kind, subject_key);
CREATE INDEX journal_notes_folder_idx ON journal_notes(folder_id, updated_at DESC);
CREATE TABLE journal_tags (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('setup', 'mistake', 'emotion', 'custom')),
  colour TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX journal_tags_name_idx ON journal_tags(kind, name);
CREATE TABLE journal_note_tags (
  note_id TEXT NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (note_id, tag_id)
) STRICT;
CREATE TABLE journal_trade_meta (
  trade_key INTEGER PRIMARY KEY,
  planned_stop TEXT,
  planned_target TEXT,
  planned_risk TEXT,
  playbook_id TEXT,
  conviction INTEGER CHECK (conviction IS NULL OR (conviction >= 1 AND conviction <= 5)),
  updated_at TEXT NOT NULL
) STRICT;
CREATE TABLE journal_trade_tags (
  trade_key INTEGER NOT NULL,
  tag_id TEXT NOT NULL,
  PRIMARY KEY (trade_key, tag_id)
) STRICT;
CREATE INDEX journal_trade_tags_tag_idx ON journal_trade_tags(tag_id);
CREATE TABLE journal_attachments (
  id TEXT PRIMARY KEY,
  subject_kind TEXT NOT NULL CHECK (subject_kind IN ('day', 'trade', 'note')),
  subject_key TEXT NOT NULL,
  file_name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  mime TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL
) STRICT;
CREATE INDEX journal_attachments_subject_idx ON journal_attachments(subject_kind, subject_key, created_at);
CREATE TABLE journal_rules (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('startByTime', 'maxLossPerTrade', 'maxLossPerDay', 'maxTradesPerDay', 'everyTradeTagged', 'everyTradeHasStop', 'everyTradeInAPlaybook')),
  label TEXT NOT NULL,
  condition_value TEXT,
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL
) STRICT;
CREATE INDEX journal_rules_active_idx ON journal_rules(active, created_at);
CREATE TABLE journal_playbooks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  criteria_json TEXT NOT NULL,
  created_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX journal_playbooks_name_idx ON journal_playbooks(name COLLATE NOCASE);
CREATE INDEX journal_trade_meta_playbook_idx ON journal_trade_meta(playbook_id);
CREATE TABLE research_reports (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  author_name TEXT NOT NULL,
  author_org TEXT,
  kind TEXT NOT NULL,
  sectors TEXT NOT NULL,
  published_at TEXT NOT NULL,
  added_at TEXT NOT NULL,
  summary TEXT NOT NULL,
  pages INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  file_name TEXT NOT NULL
, status TEXT NOT NULL DEFAULT 'local', remote_id TEXT, version INTEGER NOT NULL DEFAULT 1, remote_updated_at TEXT, object_path TEXT) STRICT;
CREATE INDEX research_reports_published_idx ON research_reports(published_at DESC);
CREATE INDEX research_reports_digest_idx ON research_reports(sha256);
CREATE TABLE research_report_tickers (
  report_id TEXT NOT NULL REFERENCES research_reports(id) ON DELETE CASCADE,
  symbol TEXT NOT NULL,
  is_primary INTEGER NOT NULL CHECK (is_primary IN (0, 1)),
  PRIMARY KEY (report_id, symbol)
) STRICT;
CREATE INDEX research_tickers_symbol_idx ON research_report_tickers(symbol);
CREATE VIRTUAL TABLE research_search USING fts5(
  id UNINDEXED,
  title,
  author_name,
  summary,
  tickers,
  sectors,
  tokenize = 'unicode61'
);
CREATE TABLE research_bodies (
  report_id TEXT PRIMARY KEY REFERENCES research_reports(id) ON DELETE CASCADE,
  sha256 TEXT NOT NULL,
  body TEXT NOT NULL,
  page_offsets TEXT NOT NULL
) STRICT;
CREATE TABLE research_reading (
  report_id TEXT PRIMARY KEY REFERENCES research_reports(id) ON DELETE CASCADE,
  page INTEGER NOT NULL,
  offset REAL NOT NULL,
  pinned INTEGER NOT NULL CHECK (pinned IN (0, 1)),
  last_opened TEXT NOT NULL
) STRICT;
CREATE INDEX research_reading_pinned_idx ON research_reading(pinned, last_opened DESC);
CREATE UNIQUE INDEX research_reports_remote_idx ON research_reports(remote_id) WHERE remote_id IS NOT NULL;
CREATE INDEX research_reports_status_idx ON research_reports(status);
CREATE TABLE research_sync (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
CREATE TABLE ai_conversations (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL CHECK (provider IN ('claude', 'chatgpt')),
  model TEXT NOT NULL,
  session_id TEXT,
  resolved_model TEXT,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
CREATE INDEX ai_conversations_updated_at_idx ON ai_conversations(updated_at DESC);
CREATE TABLE ai_messages (
  conversation_id TEXT NOT NULL REFERENCES ai_conversations(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  text TEXT NOT NULL,
  tools_json TEXT NOT NULL,
  error TEXT, scripts_json TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (conversation_id, position)
) STRICT;
CREATE TABLE broker_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_order_id TEXT NOT NULL,
  broker_order_id TEXT,
  event TEXT NOT NULL CHECK (event IN ('intent', 'accepted', 'refused', 'cancelRequested', 'cancelRefused', 'canceled', 'filled', 'partiallyFilled', 'recorded', 'unknown')),
  symbol TEXT NOT NULL,
  quantity TEXT NOT NULL,
  order_type TEXT NOT NULL CHECK (order_type IN ('market', 'limit')),
  time_in_force TEXT NOT NULL CHECK (time_in_force IN ('day', 'gtc')),
  limit_price TEXT,
  fill_quantity TEXT,
  fill_price TEXT,
  detail TEXT NOT NULL,
  recorded_at TEXT NOT NULL
) STRICT;
CREATE INDEX broker_orders_recorded_at_idx ON broker_orders(recorded_at DESC);
CREATE INDEX broker_orders_client_order_id_idx ON broker_orders(client_order_id);
INSERT INTO "sqlite_sequence" VALUES ('broker_orders', 0);
INSERT INTO schema_migrations(version, applied_at) VALUES
  (1, CURRENT_TIMESTAMP),
  (2, CURRENT_TIMESTAMP),
  (3, CURRENT_TIMESTAMP),
  (4, CURRENT_TIMESTAMP),
  (5, CURRENT_TIMESTAMP),
  (6, CURRENT_TIMESTAMP),
  (7, CURRENT_TIMESTAMP),
  (8, CURRENT_TIMESTAMP),
  (9, CURRENT_TIMESTAMP),
  (10, CURRENT_TIMESTAMP),
  (11, CURRENT_TIMESTAMP),
  (12, CURRENT_TIMESTAMP),
  (13, CURRENT_TIMESTAMP),
  (14, CURRENT_TIMESTAMP),
  (15, CURRENT_TIMESTAMP),
  (16, CURRENT_TIMESTAMP),
  (17, CURRENT_TIMESTAMP),
  (18, CURRENT_TIMESTAMP),
  (19, CURRENT_TIMESTAMP),
  (20, CURRENT_TIMESTAMP),
  (21, CURRENT_TIMESTAMP),
  (22, CURRENT_TIMESTAMP),
  (23, CURRENT_TIMESTAMP),
  (24, CURRENT_TIMESTAMP),
  (25, CURRENT_TIMESTAMP),
  (26, CURRENT_TIMESTAMP),
  (27, CURRENT_TIMESTAMP);
COMMIT;)sql";

}  // namespace

// The view points at a constant that lives as long as the program, so it may be kept. The text
// holds many statements, which Connection::execute refuses and Connection::batch accepts. It
// brings its own BEGIN IMMEDIATE and COMMIT, so it cannot run inside an open transaction. If a
// statement fails midway, COMMIT is not reached and the transaction may still be open, so whoever
// runs the text has to roll it back before using the connection again.
std::string_view current_schema_script() { return script; }

}  // namespace kova::storage

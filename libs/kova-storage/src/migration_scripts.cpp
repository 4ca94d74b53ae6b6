// The schema scripts, in order. Never edit a script that has shipped: add the next one.
#include <array>
#include <string_view>

#include "kova/storage/migrations.hpp"

namespace kova::storage {

namespace {

// Builds the SQLite schema step by step, from an empty database to version 27, and offers the
// steps as one ordered list. Each script is a transaction of its own that records its version just
// before COMMIT, so the tables and the version row arrive together or not at all. Later scripts
// alter, copy or drop what earlier ones made, so they only work in sequence. SQLite leaves the
// transaction open when a statement fails midway, so whoever runs a script has to roll back before
// using the connection again. The array at the end fixes the order, and migration_scripts hands
// out a view of it.
constexpr std::string_view script_1 = R"sql(BEGIN IMMEDIATE;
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
  sort_order INTEGER NOT NULL CHECK (sort_order >= 0),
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
INSERT INTO schema_migrations(version, applied_at) VALUES (1, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The primary key and the CHECK together allow one row at most: a second row with id 1 breaks the
// key, and one with id 2 breaks the CHECK. A writer therefore has to update or upsert id 1, and a
// reader must expect no row at all, since the script inserts none.
constexpr std::string_view script_2 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE application_settings (
  singleton_id INTEGER PRIMARY KEY CHECK (singleton_id = 1),
  settings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (2, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The drawings of one symbol_key share a single JSON text, so changing one drawing means writing
// the whole text back. STRICT only enforces the column type; nothing here checks that the text is
// valid JSON.
constexpr std::string_view script_3 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE chart_drawings (
  symbol_key TEXT PRIMARY KEY,
  drawings_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (3, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The two tables are independent: no foreign key joins them, so replacing the snapshot leaves
// saved items alone. The snapshot is one row holding a whole list, while saved items are rows of
// their own, keyed by id. The index on saved_at sorts text, so newest-first order holds only while
// the times share one sortable format.
constexpr std::string_view script_4 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (4, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Thresholds and values are TEXT, which keeps decimals exactly as written but makes SQL compare
// them as strings: '9' sorts above '10'. Numeric comparison therefore belongs in code that parses
// them. An event carries its own copy of the symbol, parameter, operator and threshold and has no
// foreign key to its alert, so history stays readable after the alert is edited or deleted.
constexpr std::string_view script_5 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (5, CURRENT_TIMESTAMP);
COMMIT;)sql";

// AUTOINCREMENT keeps SQLite from giving a deleted fill's id to a new one. That matters because
// script 7 stores these ids in paper_fill_id without a foreign key, and a reused id would tie an
// order to the wrong fill. Quantity, price and fees are TEXT to stay exact; summing fractions in
// SQL would go through floating point.
constexpr std::string_view script_6 = R"sql(BEGIN IMMEDIATE;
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
) STRICT;
CREATE INDEX paper_fills_filled_at_idx ON paper_fills(filled_at DESC);
CREATE INDEX paper_fills_symbol_idx ON paper_fills(symbol, filled_at);
INSERT INTO schema_migrations(version, applied_at) VALUES (6, CURRENT_TIMESTAMP);
COMMIT;)sql";

// broker_orders is a log of events, so one client_order_id may have many rows and its index is not
// unique. broker_order_id may be NULL, which leaves room for events that have no broker id. In
// paper_order_fills the UNIQUE pair stops the same progress from being booked twice: for one
// order, cumulative '40' and then '100' are two rows, but a repeated '40' is refused. The match is
// on text, so '40' and '40.0' count as different and quantities need one spelling.
constexpr std::string_view script_7 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE broker_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_order_id TEXT NOT NULL,
  broker_order_id TEXT,
  event TEXT NOT NULL CHECK (event IN ('intent', 'accepted', 'refused', 'cancelRequested', 'cancelRefused', 'canceled', 'filled', 'partiallyFilled', 'recorded')),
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
CREATE INDEX paper_orders_recorded_at_idx ON broker_orders(recorded_at DESC);
CREATE INDEX paper_orders_client_order_id_idx ON broker_orders(client_order_id);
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
INSERT INTO schema_migrations(version, applied_at) VALUES (7, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Messages have no foreign key to conversations or profiles, so they can be stored in any order,
// and deleting a conversation does not remove its messages or read state. The deleted flag lets a
// message be marked while its row stays. The reply excerpt and sender are stored with the reply
// itself, so showing it does not require the original message. An unlisted conversation kind is
// refused, while presence accepts any text.
constexpr std::string_view script_8 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (8, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The key is the pair, so one symbol can resolve differently under two providers and hold a row
// for each. The schema expires nothing; stored_at is what a reader has to judge the age of an
// entry.
constexpr std::string_view script_9 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE instrument_resolution_cache (
  provider TEXT NOT NULL,
  symbol TEXT NOT NULL,
  instrument_json TEXT NOT NULL,
  stored_at TEXT NOT NULL,
  PRIMARY KEY (provider, symbol)
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (9, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The primary key is also the conflict target named by the upsert in save_edition. SQLite rejects
// an ON CONFLICT list that matches no unique key, so the two must change together. The session
// CHECK likewise has to accept the spelling that to_camel gives. The index leads with channel and
// then date, the same filter and order that editions_since uses.
constexpr std::string_view script_10 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (10, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Two brokers times two modes gives at most four link rows. The nullable columns let a link exist
// before its host, port or account is known; once a port is given, 1 and 65535 pass while 0 and
// 65536 fail. state has no CHECK, so new state names need no migration, but a new broker does. The
// symbol index on ibkr_contracts is not unique, because several contracts can share a symbol and
// security type.
constexpr std::string_view script_11 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (11, CURRENT_TIMESTAMP);
COMMIT;)sql";

// client_ref as primary key means a reference can be claimed once; a second plain insert fails
// instead of creating another submission. The broker's ids and settled_at are nullable, so a row
// can be written before they are known. The perm_id index skips NULL rows, and a lookup such as
// perm_id = 7 can still use it, since equality rules out NULL. Script 26 joins on client_ref to
// find the book of older fills.
constexpr std::string_view script_12 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (12, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Both broker_id and mode are required here, so having nothing selected can only be shown by a
// missing row. Script 14 replaces this table with one that can store that choice.
constexpr std::string_view script_13 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE broker_selection (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  broker_id TEXT NOT NULL CHECK (broker_id IN ('alpaca', 'ibkr')),
  mode TEXT NOT NULL CHECK (mode IN ('paper', 'live')),
  selected_at TEXT NOT NULL
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (13, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The table is dropped rather than copied, so a selection saved under script 13 does not carry
// over, and the new table starts empty. The last CHECK keeps the two columns in step: NULL with
// NULL passes as no selection and 'ibkr' with 'paper' passes, but 'ibkr' with a NULL mode fails
// both halves.
constexpr std::string_view script_14 = R"sql(BEGIN IMMEDIATE;
DROP TABLE IF EXISTS broker_selection;
CREATE TABLE broker_selection (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  broker_id TEXT CHECK (broker_id IS NULL OR broker_id IN ('alpaca', 'ibkr')),
  mode TEXT CHECK (mode IS NULL OR mode IN ('paper', 'live')),
  selected_at TEXT NOT NULL,
  CHECK ((broker_id IS NULL AND mode IS NULL) OR (broker_id IS NOT NULL AND mode IS NOT NULL))
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (14, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Existing widgets get NULL, so readers must take NULL as no stored value rather than parse it as
// JSON.
constexpr std::string_view script_15 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE widgets ADD COLUMN popout_json TEXT;
INSERT INTO schema_migrations(version, applied_at) VALUES (15, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The columns are nullable because fills already in the table have no book recorded, and NULL
// passes the CHECKs. Script 26 later fills in the ones it can trace, so some rows may keep a NULL
// broker for good. Nothing ties broker and broker_mode together, so writers must set both. The
// index puts filled_at last, which lets one book be read in time order.
constexpr std::string_view script_16 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE paper_fills ADD COLUMN broker TEXT CHECK (broker IS NULL OR broker IN ('alpaca', 'ibkr'));
ALTER TABLE paper_fills ADD COLUMN broker_mode TEXT CHECK (broker_mode IS NULL OR broker_mode IN ('paper', 'live'));
ALTER TABLE paper_fills ADD COLUMN broker_account TEXT;
CREATE INDEX paper_fills_book_idx ON paper_fills(broker, broker_mode, filled_at);
INSERT INTO schema_migrations(version, applied_at) VALUES (16, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The CHECK on journal_notes compares two truth values: a 'free' note must have no subject_key,
// and a 'day' or 'trade' note must have one. A 'free' note with a key gives 1 = 0 and fails; a
// 'day' note without one gives 0 = 1 and fails too. The subject index is not unique, so the schema
// allows several notes on one subject. No foreign keys link notes, folders, tags and attachments,
// so code that deletes one of them must also clear the rows that refer to it. Tag names are unique
// within a kind and case-sensitive.
constexpr std::string_view script_17 = R"sql(BEGIN IMMEDIATE;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (17, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The kind list holds all seven rule kinds the journal saves.
constexpr std::string_view script_18 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE journal_rules (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('startByTime', 'maxLossPerTrade', 'maxLossPerDay', 'maxTradesPerDay', 'everyTradeTagged', 'everyTradeHasStop', 'everyTradeInAPlaybook')),
  label TEXT NOT NULL,
  condition_value TEXT,
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  created_at TEXT NOT NULL
) STRICT;
CREATE INDEX journal_rules_active_idx ON journal_rules(active, created_at);
INSERT INTO schema_migrations(version, applied_at) VALUES (18, CURRENT_TIMESTAMP);
COMMIT;)sql";

// NOCASE makes 'Breakout' and 'breakout' the same name, so the second insert fails; SQLite folds
// only ASCII letters, so accented capitals still count as different. The second index is on a
// table from script 17. playbook_id there is not a foreign key, so deleting a playbook leaves its
// id on the trades.
constexpr std::string_view script_19 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE journal_playbooks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  criteria_json TEXT NOT NULL,
  created_at TEXT NOT NULL
) STRICT;
CREATE UNIQUE INDEX journal_playbooks_name_idx ON journal_playbooks(name COLLATE NOCASE);
CREATE INDEX journal_trade_meta_playbook_idx ON journal_trade_meta(playbook_id);
INSERT INTO schema_migrations(version, applied_at) VALUES (19, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Tickers, bodies and reading positions go with their report through ON DELETE CASCADE, which
// SQLite applies only on connections with foreign_keys turned on. With it on, the report row must
// also exist before its children. research_search is outside that: a virtual table has no foreign
// keys and no trigger here fills it, so each insert, edit or delete of a report needs a matching
// write there. Its id column is stored but not searchable, and serves to lead from a hit back to
// the report. The sha256 index is not unique, so identical files are not refused.
constexpr std::string_view script_20 = R"sql(BEGIN IMMEDIATE;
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
) STRICT;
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
INSERT INTO schema_migrations(version, applied_at) VALUES (20, CURRENT_TIMESTAMP);
COMMIT;)sql";

// SQLite adds a NOT NULL column only with a non-NULL default, and that default also labels the
// existing reports: status 'local', version 1. The unique index covers only rows with a remote_id,
// so any number of reports may lack one while no two share one. research_sync is dropped first if
// present, so whatever it held is discarded and the key-value table starts empty.
constexpr std::string_view script_21 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE research_reports ADD COLUMN status TEXT NOT NULL DEFAULT 'local';
ALTER TABLE research_reports ADD COLUMN remote_id TEXT;
ALTER TABLE research_reports ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE research_reports ADD COLUMN remote_updated_at TEXT;
ALTER TABLE research_reports ADD COLUMN object_path TEXT;
CREATE UNIQUE INDEX research_reports_remote_idx ON research_reports(remote_id) WHERE remote_id IS NOT NULL;
CREATE INDEX research_reports_status_idx ON research_reports(status);
DROP TABLE IF EXISTS research_sync;
CREATE TABLE research_sync (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (21, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Handles both table names a database may hold. If only broker_orders exists, as script 7 creates
// it, an empty paper_orders is made, nothing is copied and it is dropped again. If only
// paper_orders exists, its rows move over with their ids, so the log keeps its order. An id
// present in both tables would break the primary key and stop the script. The old index names need
// their own DROP because script 7 puts them on broker_orders, where they outlive paper_orders; IF
// EXISTS covers the case where they went with that table.
constexpr std::string_view script_22 = R"sql(BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS paper_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_order_id TEXT NOT NULL,
  broker_order_id TEXT,
  event TEXT NOT NULL CHECK (event IN ('intent', 'accepted', 'refused', 'cancelRequested', 'cancelRefused', 'canceled', 'filled', 'partiallyFilled', 'recorded')),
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
CREATE TABLE IF NOT EXISTS broker_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  client_order_id TEXT NOT NULL,
  broker_order_id TEXT,
  event TEXT NOT NULL CHECK (event IN ('intent', 'accepted', 'refused', 'cancelRequested', 'cancelRefused', 'canceled', 'filled', 'partiallyFilled', 'recorded')),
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
INSERT INTO broker_orders(id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at)
  SELECT id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at
  FROM paper_orders ORDER BY id ASC;
DROP TABLE paper_orders;
DROP INDEX IF EXISTS paper_orders_recorded_at_idx;
DROP INDEX IF EXISTS paper_orders_client_order_id_idx;
CREATE INDEX broker_orders_recorded_at_idx ON broker_orders(recorded_at DESC);
CREATE INDEX broker_orders_client_order_id_idx ON broker_orders(client_order_id);
INSERT INTO schema_migrations(version, applied_at) VALUES (22, CURRENT_TIMESTAMP);
COMMIT;)sql";

// A message is identified by conversation and position, not by its id, which has no unique
// constraint. Two messages cannot share a position, so shifting them one by one has to start at
// the highest: moving 3 to 4 fails while 4 is taken. Deleting a conversation removes its messages
// only when foreign_keys is on. session_id and resolved_model may be NULL, so a conversation can
// be saved before either is known.
constexpr std::string_view script_23 = R"sql(BEGIN IMMEDIATE;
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
  error TEXT,
  PRIMARY KEY (conversation_id, position)
) STRICT;
INSERT INTO schema_migrations(version, applied_at) VALUES (23, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The default '[]' gives older messages an empty list that parses like any other, so readers need
// no NULL case. tools_json has no default and must still be supplied on insert.
constexpr std::string_view script_24 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE ai_messages ADD COLUMN scripts_json TEXT NOT NULL DEFAULT '[]';
INSERT INTO schema_migrations(version, applied_at) VALUES (24, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Entries cached earlier get NULL, which means that no value was recorded; a reader must tell that
// apart from a stored name.
constexpr std::string_view script_25 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE instrument_resolution_cache ADD COLUMN priced_by TEXT;
INSERT INTO schema_migrations(version, applied_at) VALUES (25, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Older paper fills learn which book they belong to: from the order's submission record when
// there is one, else Alpaca paper when the broker's order id has Alpaca's 36-character layout.
constexpr std::string_view script_26 = R"sql(BEGIN IMMEDIATE;
UPDATE paper_fills SET (broker, broker_mode, broker_account) = (
  SELECT submission.broker_id, submission.mode, submission.account_id
  FROM paper_order_fills progress
  JOIN order_submissions submission ON submission.client_ref = progress.client_order_id
  WHERE progress.paper_fill_id = paper_fills.id
  ORDER BY progress.id ASC LIMIT 1)
WHERE broker IS NULL AND EXISTS (
  SELECT 1 FROM paper_order_fills progress
  JOIN order_submissions submission ON submission.client_ref = progress.client_order_id
  WHERE progress.paper_fill_id = paper_fills.id);
UPDATE paper_fills SET broker = 'alpaca', broker_mode = 'paper', broker_account = NULL
WHERE broker IS NULL AND EXISTS (
  SELECT 1 FROM paper_order_fills progress
  JOIN broker_orders event ON event.client_order_id = progress.client_order_id
                          AND event.broker_order_id = progress.broker_order_id
  WHERE progress.paper_fill_id = paper_fills.id
    AND progress.broker_order_id LIKE '________-____-____-____-____________'
    AND NOT EXISTS (SELECT 1 FROM order_submissions submission
                    WHERE submission.client_ref = progress.client_order_id));
INSERT INTO schema_migrations(version, applied_at) VALUES (26, CURRENT_TIMESTAMP);
COMMIT;)sql";

// The blotter learns the open outcome of an order that may be live. SQLite changes a CHECK only
// by building the table again: the old one is set aside, every row is copied with its id, and
// the id sequence carries on where the old table left it.
constexpr std::string_view script_27 = R"sql(BEGIN IMMEDIATE;
ALTER TABLE broker_orders RENAME TO broker_orders_before;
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
INSERT INTO broker_orders(id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at)
  SELECT id, client_order_id, broker_order_id, event, symbol, quantity, order_type, time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at
  FROM broker_orders_before ORDER BY id ASC;
DELETE FROM sqlite_sequence WHERE name = 'broker_orders';
INSERT INTO sqlite_sequence(name, seq) SELECT 'broker_orders', seq FROM sqlite_sequence WHERE name = 'broker_orders_before';
DROP TABLE broker_orders_before;
CREATE INDEX broker_orders_recorded_at_idx ON broker_orders(recorded_at DESC);
CREATE INDEX broker_orders_client_order_id_idx ON broker_orders(client_order_id);
INSERT INTO schema_migrations(version, applied_at) VALUES (27, CURRENT_TIMESTAMP);
COMMIT;)sql";

// Position decides the version: script N sits at index N - 1, so script_1 is at 0 and script_27 at
// 26. To add a script, append it here, raise the 27 and raise current_schema_version with it. An
// entry too many does not compile, but one too few does, and leaves an empty view at the end.
constexpr std::array<std::string_view, 27> scripts{
    script_1,  script_2,  script_3,  script_4,  script_5,  script_6,  script_7,  script_8,  script_9,
    script_10, script_11, script_12, script_13, script_14, script_15, script_16, script_17, script_18,
    script_19, script_20, script_21, script_22, script_23, script_24, script_25, script_26, script_27,
};
// Stops the build when the array length and current_schema_version differ. It compares the
// declared length only, so it does not notice swapped entries or a script that records the wrong
// version number.
static_assert(scripts.size() == current_schema_version);

}  // namespace

// The span points at the constant array, which lives as long as the program, so callers may keep
// it and nothing is copied. Each view covers a whole string literal, so its data is also
// null-terminated.
std::span<const std::string_view> migration_scripts() { return scripts; }

}  // namespace kova::storage

// The command table, the dispatcher and the access matrix of the pages' windows.
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "commands/command_table.hpp"
#include "startup/context.hpp"
#include "core/state.hpp"
#include "kova/shell/shell.hpp"

namespace kova::app {
namespace {

// The totals make any added, removed or changed row visible. They hang together: 25 at once and
// 212 tasks make the 237 rows, and 102 on the blocking pool with 7 on the calling thread leave 128
// without a pool. A new command changes the size, one of the two run counts and whichever other
// columns it sets.
TEST(CommandTable, CountsOfEveryColumn) {
  auto table = command_table();
  EXPECT_EQ(table.size(), 237u);
  // count_if gives a signed number, so the expected counts are plain integers, while size() is
  // compared with an unsigned one.
  auto count = [&](auto pred) { return std::count_if(table.begin(), table.end(), pred); };
  // open_external_url is a task: its handler's start is waited for off the calling thread.
  EXPECT_EQ(count([](const CommandSpec& c) { return c.runs == Runs::AtOnce; }), 25);
  EXPECT_EQ(count([](const CommandSpec& c) { return c.runs == Runs::Task; }), 212);
  // The quant commands' file work runs on the blocking pool (all but quant_bundle_file_name), and
  // so do the chat's picture files.
  EXPECT_EQ(count([](const CommandSpec& c) { return c.pool == Pool::BlockingPool; }), 102);
  EXPECT_EQ(count([](const CommandSpec& c) { return c.pool == Pool::CallingThread; }), 7);
  EXPECT_EQ(count([](const CommandSpec& c) { return c.refused_while_shutting_down; }), 119);
  // export_price_history and export_journal_report write where the caller says, and
  // attach_journal_file reads what it names: the main window only.
  EXPECT_EQ(count([](const CommandSpec& c) { return c.widget_allowed; }), 168);
  // Calling-thread work only happens in commands that run at once.
  EXPECT_EQ(count([](const CommandSpec& c) { return c.pool == Pool::CallingThread && c.runs != Runs::AtOnce; }), 0);
}

// The bounds are those of names in use: bootstrap and get_quote have 9 characters,
// cancel_equity_screener_request has 30. Digits are refused too, so a number in a name has to be
// spelled out, as in get_thirteen_f_holdings.
TEST(CommandTable, NamesAreUniqueLowerSnakeCaseOfNineToThirtyCharacters) {
  std::set<std::string_view> seen;
  for (const auto& c : command_table()) {
    SCOPED_TRACE(std::string(c.name));
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // row shows.
    EXPECT_TRUE(seen.insert(c.name).second);
    EXPECT_GE(c.name.size(), 9u);
    EXPECT_LE(c.name.size(), 30u);
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; }));
  }
}

// Spells out whole rows for a sample chosen to mix the columns: no context, one context or both,
// no key up to four, at once or as a task, and each kind of pool. The counts above would not
// notice two rows swapping a value; these cases do for the rows they name.
TEST(CommandTable, RowsAsTheTableGivesThem) {
  struct Case {
    const char* name;
    std::uint8_t context;
    std::vector<std::string_view> keys;
    Runs runs;
    Pool pool;
    // The two flags stand side by side and are easy to swap: refused comes first, then widget. For
    // prepare_shutdown, true and false mean that it is refused while shutting down and not open to
    // widgets.
    bool refused;
    bool widget;
  } cases[] = {
      {"bootstrap", kContextState, {}, Runs::AtOnce, Pool::NoPool, true, true},
      {"open_external_url", kContextHandle, {"url"}, Runs::Task, Pool::NoPool, false, false},
      {"get_x_catalog", 0, {}, Runs::AtOnce, Pool::NoPool, false, true},
      {"unsubscribe_price_alerts", 0, {"input"}, Runs::AtOnce, Pool::NoPool, false, true},
      {"save_price_alert", kContextState | kContextHandle, {"input"}, Runs::AtOnce, Pool::CallingThread, true, true},
      {"python_comm", kContextState, {"widgetId", "commId", "data", "buffers"}, Runs::Task, Pool::NoPool, false, false},
      {"quant_save_project_notebook", kContextState, {"project", "path", "original", "cells"}, Runs::Task, Pool::BlockingPool, false, false},
      {"ai_run_script", kContextState | kContextHandle, {"conversation", "name"}, Runs::Task, Pool::NoPool, true, true},
      {"prepare_shutdown", kContextState, {"input"}, Runs::Task, Pool::BlockingPool, true, false},
      {"add_research_report", kContextState, {"input", "pages"}, Runs::Task, Pool::BlockingPool, true, false},
      {"cancel_equity_screener_request", kContextState, {"requestId"}, Runs::AtOnce, Pool::NoPool, true, true},
      {"quant_bundle_file_name", 0, {"name"}, Runs::Task, Pool::NoPool, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandSpec* s = find_command(c.name);
    // Has to be fatal, since the lines below read through the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context, c.context);
    // Only the first key_count() entries of keys are compared, and in order: python_comm must give
    // widgetId, commId, data, buffers in just that sequence.
    EXPECT_EQ(std::vector<std::string_view>(s->keys.begin(), s->keys.begin() + s->key_count()), c.keys);
    EXPECT_EQ(s->runs, c.runs);
    EXPECT_EQ(s->pool, c.pool);
    EXPECT_EQ(s->refused_while_shutting_down, c.refused);
    EXPECT_EQ(s->widget_allowed, c.widget);
  }
}

TEST(FindCommand, ExactWholeNameOnly) {
  EXPECT_NE(find_command("get_quote"), nullptr);
  // Near misses of get_quote by case, trailing space, one letter more and one letter less, then
  // the empty name and a name of the shell's own plugins. A lookup that trimmed, ignored case or
  // matched prefixes would fail one of them.
  for (const char* near : {"Get_quote", "get_quote ", "get_quotes", "get_quot", "", "plugin:window|destroy"}) {
    SCOPED_TRACE(near);
    EXPECT_EQ(find_command(near), nullptr);
  }
}

// Builds a call from the main window with an empty argument object. The reply keeps a reference to
// out and appends to it, so out has to outlive the call and everything the call is moved into.
shell::Invocation make_call(std::string command, std::vector<std::pair<bool, std::string>>& out) {
  shell::Invocation c;
  c.window = "main";
  c.command = std::move(command);
  c.args = json::Value(json::Object{});
  c.reply = shell::Reply([&out](bool ok, std::string json) { out.emplace_back(ok, std::move(json)); });
  return c;
}

TEST(Dispatch, UnknownAndUnbuiltCommandsAreLeftToTheShell) {
  AppState state(AppConfig{});
  // Declared before calls and therefore destroyed after it: the answers that the dropped calls
  // give at the end of the test still land in a living vector.
  std::vector<std::pair<bool, std::string>> out;
  std::vector<shell::Invocation> calls;  // kept: a dropped call answers on its own
  for (const char* name : {"get_quote ", "Get_health", "no_such_command"}) {
    calls.push_back(make_call(name, out));
    // False means the dispatcher left the call alone. The check of out further down adds that it
    // did not answer either, which would have given the call two answers.
    EXPECT_FALSE(dispatch_command(CommandEnv{&state, nullptr, {}}, calls.back()));
  }
  EXPECT_TRUE(out.empty());
  // A command of the table whose body is not built yet is not dispatched either.
  for (const auto& row : command_table()) {
    // An empty entry marks a row without a body. The first such row is enough, hence the break;
    // when every row has a body the loop has nothing to check.
    if (row.handler.entry != nullptr) continue;
    calls.push_back(make_call(std::string(row.name), out));
    EXPECT_FALSE(dispatch_command(CommandEnv{&state, nullptr, {}}, calls.back()));
    EXPECT_TRUE(out.empty());
    break;
  }
}

TEST(Dispatch, AtOnceCommandsAnswerBeforeTheDispatcherReturns) {
  AppState state(AppConfig{});
  std::vector<std::pair<bool, std::string>> out;
  auto call = make_call("get_health", out);
  EXPECT_TRUE(dispatch_command(CommandEnv{&state, nullptr, {}}, call));
  // Read without any waiting, straight after the dispatcher returned. If get_health were moved to
  // a task, this would find the vector empty or be a race.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].first);
  // Only the beginning is compared because the uptime that follows differs from run to run.
  EXPECT_TRUE(out[0].second.starts_with("{\"status\":\"ready\",\"uptimeMs\":"));
}

TEST(AccessMatrix, MainGetsEveryCommandWidgetsTheirShare) {
  shell::AccessRule rule = build_access_rule();
  // That is 22 more than the 237 commands of the table. The rule also holds keys of the shell's
  // plugins, such as those in the cases below.
  EXPECT_EQ(rule.size(), 259u);
  std::size_t main_commands = 0, widget_commands = 0;
  for (const auto& c : command_table()) {
    // is_allowed gives a bool, which adds 0 or 1. The sums must equal the table's size and its
    // widget_allowed count, so the rule and the table cannot drift apart unnoticed.
    main_commands += rule.is_allowed(c.name, "main", "main");
    widget_commands += rule.is_allowed(c.name, "widget-12", "widget-12");
    // A widget's label is "widget-" and a number. The bare word and its plural get no command at
    // all, so a loose match on the first letters would fail here.
    EXPECT_FALSE(rule.is_allowed(c.name, "widget", "widget"));
    EXPECT_FALSE(rule.is_allowed(c.name, "widgets", "widgets"));
  }
  EXPECT_EQ(main_commands, 237u);
  EXPECT_EQ(widget_commands, 168u);

  // Widgets do not simply get a smaller part of what main gets: inner_size is theirs alone, while
  // dialog save is open to both. The notification and opener keys are refused to either window.
  struct Case {
    const char* key;
    bool main;
    bool widget;
  } cases[] = {
      {"get_quote", true, true},
      {"subscribe_prices", true, true},
      {"save_workspace", true, false},
      {"open_external_url", true, false},
      {"prepare_shutdown", true, false},
      {"plugin:window|inner_size", false, true},
      {"plugin:window|set_size", true, false},
      {"plugin:webview|create_webview_window", true, false},
      {"plugin:dialog|open", true, false},
      {"plugin:window|available_monitors", true, false},
      {"plugin:dialog|save", true, true},
      {"plugin:notification|notify", false, false},
      {"plugin:opener|open_url", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(rule.is_allowed(c.key, "main", "main"), c.main);
    EXPECT_EQ(rule.is_allowed(c.key, "widget-3", "widget-3"), c.widget);
  }
}

// A widget page calling a main-only command is refused by the shell and runs nothing.
TEST(AccessMatrix, RefusedCallRunsNoApplicationCode) {
  shell::ShellConfig config;
  config.access = build_access_rule();
  shell::Shell shell(std::move(config));
  // Atomic because the dispatcher may be called on a thread other than the test's.
  std::atomic<int> dispatched{0};
  shell.set_dispatcher([&](shell::Invocation&) {
    ++dispatched;
    return true;
  });
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> answer;
  shell::Invocation call;
  call.window = "widget-5";
  call.webview = "widget-5";
  call.command = "open_external_url";
  // The arguments are the ones the command expects, so the refusal can only come from the window
  // that asks.
  call.args = json::Value(json::Object{{"url", json::Value("https://example.com")}});
  call.reply = shell.make_reply([&](bool ok, std::string json) {
    std::lock_guard lock(m);
    answer.emplace(ok, json);
    cv.notify_all();
  });
  shell.invoke(std::move(call));
  std::unique_lock lock(m);
  // The predicate also covers an answer that arrived before the wait began. The lock is still held
  // afterwards, so answer is read without a race.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return answer.has_value(); }));
  EXPECT_FALSE(answer->first);
  // The error is itself JSON, a string with its quotes, hence the escaped quotes inside the
  // literal.
  EXPECT_EQ(answer->second, "\"Command open_external_url not allowed by ACL\"");
  EXPECT_EQ(dispatched.load(), 0);
}

}  // namespace
}  // namespace kova::app

// The application commands, argument reading texts and the shared wrapper helpers.
#include "startup/application_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "command_harness.hpp"
#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/domain/provider_credentials.hpp"
#include "kova/domain/web_address.hpp"
#include "core/web_address.hpp"
#include "core/wrapper_support.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/shell/invoke.hpp"

namespace kova::app {
namespace {

// Collects each reply as its success flag and JSON text. Tests check the size first, which catches
// a call that was answered twice or not at all.
struct Answered {
  std::vector<std::pair<bool, std::string>> list;
};

// Builds a call as the page would send it. args_json must be valid JSON, since the parse result is
// dereferenced unchecked, and out must outlive the call because the reply writes into it by
// reference.
shell::Invocation call_with(std::string command, std::string_view args_json, Answered& out) {
  shell::Invocation c;
  c.window = "main";
  c.command = std::move(command);
  c.args = *json::parse(args_json);
  c.reply = shell::Reply([&out](bool ok, std::string json) { out.list.emplace_back(ok, std::move(json)); });
  return c;
}

TEST(Bootstrap, AnswersNameVersionEnvironmentAndHealth) {
  AppConfig config;
  config.environment = AppEnvironment::Test;
  AppState state(config);
  Answered out;
  auto call = call_with("bootstrap", "{}", out);
  dispatch_command(CommandEnv{&state, nullptr, {}}, call);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_TRUE(out.list[0].first);
  // Compared as a prefix because the uptime that follows differs from run to run.
  EXPECT_TRUE(out.list[0].second.starts_with(
      "{\"applicationName\":\"Kova Zirurur\",\"applicationVersion\":\"0.4.82\",\"environment\":\"test\","
      "\"health\":{\"status\":\"ready\",\"uptimeMs\":"))
      << out.list[0].second;
}

TEST(Bootstrap, LogsItsDebugRecordEvenWhenShuttingDown) {
  // The started record is written at debug level, so the level has to be lowered before the
  // dispatch. It is put back to Info below, as the setting does not end with this test's scope.
  log::set_level(log::Level::Debug);
  log::Capture capture;
  AppState state(AppConfig{});
  // From this phase on a command is refused, yet the dispatcher still has to log that it started.
  state.store_phase(ShutdownPhase::Finishing);
  Answered out;
  auto call = call_with("bootstrap", "{}", out);
  dispatch_command(CommandEnv{&state, nullptr, {}}, call);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_FALSE(out.list[0].first);
  // The message is taken from the error mapping itself, so this pins the code, the retryable flag
  // and the key order but leaves the wording free to change.
  EXPECT_EQ(out.list[0].second,
            "{\"code\":\"application_shutting_down\",\"message\":\"" +
                app_error_to_command_error(AppError(AppErrorKind::ShuttingDown)).message + "\",\"retryable\":true}");
  auto lines = capture.lines("kova.ipc");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "command=bootstrap event=started");
  log::set_level(log::Level::Info);

  // A second command shows that the refusal belongs to the dispatcher and not to bootstrap alone.
  Answered health;
  auto h = call_with("get_health", "{}", health);
  dispatch_command(CommandEnv{&state, nullptr, {}}, h);
  EXPECT_TRUE(health.list.at(0).second.starts_with("{\"code\":\"application_shutting_down\""));
}

TEST(Bootstrap, MissingStateIsTheShellsError) {
  Answered out;
  auto call = call_with("get_health", "{}", out);
  // An empty environment has no state pointer. The call must still be answered, with an error that
  // names the command and the state it lacked.
  dispatch_command(CommandEnv{}, call);
  ASSERT_EQ(out.list.size(), 1u);
  EXPECT_FALSE(out.list[0].first);
  EXPECT_NE(out.list[0].second.find("get_health"), std::string::npos);
  EXPECT_NE(out.list[0].second.find("state"), std::string::npos);
}

TEST(Arguments, ShellTextsForMissingKeysBytesAndWrongTypes) {
  // One row per way an argument can be unreadable. Keys match by exact case, so URL does not serve
  // for url, and an array as arguments counts as a missing key. The command goes into the expected
  // text only; nothing is dispatched.
  struct Case {
    const char* command;
    const char* key;
    const char* args;
    bool bytes;
    const char* text;
  } cases[] = {
      {"compute_chart_indicators", "request", "{}", false,
       "invalid args `request` for command `compute_chart_indicators`: command compute_chart_indicators missing "
       "required key request"},
      {"open_external_url", "url", "{\"URL\":\"x\"}", false,
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", "url", "[]", false,
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", "url", "{}", true,
       "invalid args `url` for command `open_external_url`: command open_external_url expected a value for key url "
       "but the IPC call used a bytes payload"},
      // Text arguments are read on the value road, as records are: a number is "number", without its value.
      {"open_external_url", "url", "{\"url\":5}", false,
       "invalid args `url` for command `open_external_url`: invalid type: number, expected a string"},
      {"open_external_url", "url", "{\"url\":-2.5e3}", false,
       "invalid args `url` for command `open_external_url`: invalid type: number, expected a string"},
      {"cancel_equity_screener_request", "requestId", "{\"requestId\":true}", false,
       "invalid args `requestId` for command `cancel_equity_screener_request`: invalid type: boolean `true`, "
       "expected a string"},
      {"cancel_equity_screener_request", "requestId", "{\"requestId\":null}", false,
       "invalid args `requestId` for command `cancel_equity_screener_request`: invalid type: null, expected a string"},
      {"open_external_url", "url", "{\"url\":[\"x\"]}", false,
       "invalid args `url` for command `open_external_url`: invalid type: sequence, expected a string"},
      {"open_external_url", "url", "{\"url\":{}}", false,
       "invalid args `url` for command `open_external_url`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Answered out;
    auto call = call_with(c.command, c.args, out);
    // Set by hand because call_with makes JSON calls. In the bytes row the arguments are an empty
    // object, which would otherwise give the missing key text, so the payload kind has to be
    // checked first.
    call.bytes_payload = c.bytes;
    auto r = commands::text_argument(call, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
}

// A record's field and a text argument given the same wrong value fail with the same words.
TEST(Arguments, RecordsAndTextsShareTheFoundWords) {
  Answered out;
  auto call = call_with("delete_provider_credential", R"({"input":{"providerId":5,"fieldId":"apiKey"},"url":5})", out);
  auto record = commands::read_input<domain::DeleteProviderCredentialInput>(call);
  ASSERT_FALSE(record);
  // The shared words are those for what was found, "invalid type: number". What was expected still
  // differs: string or map for the record's field, a string for the plain text argument.
  EXPECT_EQ(record.error(),
            "invalid args `input` for command `delete_provider_credential`: invalid type: number, expected "
            "string or map");
  auto text = commands::text_argument(call, "url");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            "invalid args `url` for command `delete_provider_credential`: invalid type: number, expected a string");
}

TEST(Arguments, ChannelReference) {
  Answered out;
  std::vector<std::pair<std::uint64_t, std::string>> sent;
  // A channel is an object with the key $channel; the same object with a plain channel key is
  // refused at the end of this test.
  auto call = call_with("subscribe_prices", R"({"onEvent":{"$channel":3},"bad":{"channel":3}})", out);
  // Stands in for the page's end of the channels. One sink serves the whole call, so the id has to
  // travel with each payload to tell channels apart.
  call.channels = std::make_shared<const shell::Channel::Sink>(
      [&](std::uint64_t id, std::string payload) { sent.emplace_back(id, std::move(payload)); });
  auto ch = commands::channel_argument(call, "onEvent");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->id(), 3u);
  EXPECT_TRUE(ch->send("{\"x\":1}"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, 3u);
  EXPECT_FALSE(commands::channel_argument(call, "bad"));
}

TEST(OpenExternalUrl, OpensNormalizedWebAddressesAndRefusesTheRest) {
  // Each row sets either opened or message. Opened addresses are in normal form: port 80 is
  // dropped from an http address, while 443 on http is kept because it is not that scheme's
  // default. Among the refusals, a name or password is reported ahead of a wrong scheme, so mailto
  // with an @ gets the credentials text and a bare mailto: gets the scheme text.
  struct Case {
    const char* text;
    const char* opened;   // nullptr: refused
    const char* message;  // refusal message
  } cases[] = {
      {"  HTTPS://Example.COM/Path?q=1  ", "https://example.com/Path?q=1", nullptr},
      {"\xE2\x80\x83https://example.com\xC2\xA0", "https://example.com/", nullptr},
      {"http://example.com:80/a b", "http://example.com/a%20b", nullptr},
      {"https://example.com:8443", "https://example.com:8443/", nullptr},
      {"example.com/path", nullptr, "That is not a web address."},
      {"", nullptr, "That is not a web address."},
      {"   ", nullptr, "That is not a web address."},
      {"https://", nullptr, "That is not a web address."},
      {"https://exa mple.com", nullptr, "That is not a web address."},
      {"http://example.com:99999", nullptr, "That is not a web address."},
      // The rule of every address the page is given: host, port and controls.
      {"https://<script>/x", nullptr, "That is not a web address."},
      {"https://a\"onmouseover=alert(1)\"/x", nullptr, "That is not a web address."},
      {"http://example.com:65536/x", nullptr, "That is not a web address."},
      {"http://[::1]:99999/x", nullptr, "That is not a web address."},
      {"http://exa\xC2\x85mple.com/x", nullptr, "That is not a web address."},
      {"http://example.com/a\xC2\x85" "b", nullptr, "That is not a web address."},
      {"https://example.com/\xE2\x80\xAEgpj.exe", nullptr, "That is not a web address."},
      {"https://exa mple.com/x", nullptr, "That is not a web address."},
      {"https://user@example.com/x", nullptr, "That address carries a name or password, and is not opened."},
      {"name:password@host/page", nullptr, "That address carries a name or password, and is not opened."},
      {"https://example.com\t/x", nullptr, "That is not a web address."},
      {"http://example.com:8080/x", "http://example.com:8080/x", nullptr},
      {"http://127.0.0.1:443/x", "http://127.0.0.1:443/x", nullptr},
      {"http://0x7f.1/x", "http://127.0.0.1/x", nullptr},
      {"http://[::1]/x", "http://[::1]/x", nullptr},
      {"https://B\xC3\xB6rse.example/%C3%A4", "https://xn--brse-5qa.example/%C3%A4", nullptr},
      // Whatever the rule keeps opens, in the form the URL standard writes it.
      {"https://example.com/a/./b/../c/\xC3\xA4?q= 1#f g", "https://example.com/a/c/%C3%A4?q=%201#f%20g", nullptr},
      {"https://example.com\\a\\b", "https://example.com/a/b", nullptr},
      {"\tws://example.com/", nullptr, "Only web addresses are opened, and that one is ws."},
      {"1http://example.com/", nullptr, "That is not a web address."},
      {"HTTP:example.com", nullptr, "That is not a web address."},
      {"mailto:someone@example.com", nullptr, "That address carries a name or password, and is not opened."},
      {"mailto:", nullptr, "Only web addresses are opened, and that one is mailto."},
      {"file:///etc/passwd", nullptr, "Only web addresses are opened, and that one is file."},
      {"JavaScript:alert(1)", nullptr, "Only web addresses are opened, and that one is javascript."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> opened;
    // Takes the place of the browser: it records the address it is handed and reports success, so
    // a refusal can only come from the address check.
    auto r = open_external_url(c.text, [&](const std::string& url) -> std::expected<void, std::string> {
      opened.push_back(url);
      return {};
    });
    if (c.opened != nullptr) {
      EXPECT_TRUE(r);
      // Comparing the whole list also proves that the browser was started exactly once.
      EXPECT_EQ(opened, std::vector<std::string>{c.opened});
    } else {
      ASSERT_FALSE(r);
      // A refused address must not reach the browser at all; an error returned after opening it
      // would be too late.
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(r.error().kind(), AppErrorKind::ExternalLinkRefused);
      EXPECT_EQ(r.error().text(), c.message);
      EXPECT_EQ(app_error_to_command_error(r.error()).code, "external_link_refused");
    }
  }
}

// The URL standard's own table of http and https inputs: each opens exactly where the rule of the
// page's addresses keeps it, in the form the table writes it; and whatever the rule hands the page
// of it (written as a URL first, as a feed's link is) opens too.
TEST(OpenExternalUrl, OpensExactlyWhatTheRuleKeepsOfTheUrlStandardsTable) {
  // The path starts at the test directory compiled in. If the file cannot be read, the text stays
  // empty, the parse fails and the assertion below stops the test.
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/../../libs/kova-domain/tests/fixtures/url-tests/http_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  const auto table = json::parse(text.str());
  ASSERT_TRUE(table && table->is_array());
  // Pins the size of the table, so that a shortened fixture cannot quietly reduce what is covered.
  ASSERT_EQ(table->as_array().size(), 389U);
  // Gives an empty string for a key that is missing or not text, so rows without an href can be
  // read without a special case.
  const auto field = [](const json::Value& v, std::string_view key) {
    const auto* f = v.find(key);
    return f != nullptr && f->is_string() ? f->as_string() : std::string();
  };
  std::size_t opened_count = 0;
  for (const auto& c : table->as_array()) {
    const std::string input = field(c, "input");
    // The presence of the key marks the row as a failure; its value is not looked at.
    const bool failure = c.find("failure") != nullptr;
    SCOPED_TRACE(input);
    const auto open = [](std::string_view address, std::vector<std::string>& opened) {
      return open_external_url(address, [&](const std::string& url) -> std::expected<void, std::string> {
        opened.push_back(url);
        return {};
      });
    };
    std::vector<std::string> opened;
    // The opener trims Unicode space before it applies the rule, so the expected result is worked
    // out from the trimmed input while the opener gets the raw one.
    const auto kept = domain::web_address(trim_unicode_space(input));
    EXPECT_EQ(open(input, opened).has_value(), kept.has_value());
    if (kept) {
      // The check runs one way: what the rule keeps must be valid in the table, but the rule may
      // refuse addresses that the table accepts.
      EXPECT_FALSE(failure);
      EXPECT_EQ(opened, std::vector<std::string>{field(c, "href")});
      ++opened_count;
    } else {
      EXPECT_TRUE(opened.empty());
    }
    // The two ways an address gets to the page: checked as it stands, or first written as a URL.
    // Either may yield nothing, and then there is nothing to open.
    for (const auto& handed : {domain::web_address(input), domain::web_address(domain::written_as_url(input))}) {
      if (!handed) continue;
      std::vector<std::string> again;
      EXPECT_TRUE(open(*handed, again)) << *handed;
      // The opener applies the rule to the address once more, so the expected form is the rule's
      // result for the handed address and not the handed text itself.
      EXPECT_EQ(again, std::vector<std::string>{*domain::web_address(*handed)});
    }
  }
  // Without this the loop would also pass if the rule refused everything, since the opener and the
  // rule would then agree on every row.
  EXPECT_GT(opened_count, 100U);
}

TEST(OpenExternalUrl, BrowserFailureIsLoggedAndRefused) {
  log::Capture capture;
  // The opener's own reason, "no handler", goes to the log alone; the caller gets a fixed sentence
  // without it.
  auto r = open_external_url("https://example.com",
                             [](const std::string&) -> std::expected<void, std::string> { return std::unexpected(std::string("no handler")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The browser could not be opened.");
  auto lines = capture.lines("kova_zirurur_lib::commands::application");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[application] the browser could not be opened: no handler");
}

TEST(OpenExternalUrl, WrapperReadsUrlAndAnswersNull) {
  AppState state(AppConfig{});
  test_support::CommandHarness harness{&state};
  std::mutex mu;
  std::vector<std::string> opened;
  // The command may run on one of the harness's threads, so the list is guarded by the mutex both
  // here and where the test reads it.
  harness.env.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return {};
  };
  auto answer = harness.call("open_external_url", R"({"url":"https://example.com/x"})");
  EXPECT_TRUE(answer.ok);
  // The command has no result, which the page receives as JSON null.
  EXPECT_EQ(answer.json, "null");
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/x"});
}

// A handler whose start never ends holds its own call alone: other calls answer meanwhile, and
// the call answers once the start does, with the handler's refusal when it fails.
TEST(OpenExternalUrl, AHandlerThatHangsHoldsOnlyItsOwnCall) {
  AppState state(AppConfig{});
  // One worker and one pool thread: a wait on either would hold the other calls.
  test_support::CommandHarness harness{&state, async::RuntimeOptions{1, 1, nullptr}};
  std::mutex mu;
  std::condition_variable cv;
  // Counts the handlers that have started. Both this and release are guarded by mu, and cv signals
  // a change of either.
  int entered = 0;
  bool release = false;
  // Blocks like a handler that never returns until the test sets release. Only then does the
  // address decide the outcome: one ending in /fails reports an error, the other succeeds.
  harness.env.open_url = [&](const std::string& url) -> std::expected<void, std::string> {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    if (url.ends_with("/fails")) return std::unexpected(std::string("the handler ended"));
    return {};
  };
  // send returns without waiting for the answer, which call does not; using call here would block
  // the test before it could set release.
  ASSERT_TRUE(harness.send("open_external_url", R"({"url":"https://example.com/a"})"));
  ASSERT_TRUE(harness.send("open_external_url", R"({"url":"https://example.com/fails"})"));
  {
    std::unique_lock lock(mu);
    // Reaching two means that both handlers are blocked at the same time, so the second was not
    // queued behind the first. The limit of 30 seconds turns a hang into a failure.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 2; }));
  }
  // Both handlers are still blocked here. If either held the single worker or the single pool
  // thread, these calls could not be answered.
  for (const char* other : {"get_health", "bootstrap"}) {
    auto answer = harness.call(other);
    EXPECT_TRUE(answer.ok) << other << " " << answer.json;
    EXPECT_TRUE(answer.received) << other;
  }
  // Checked before the release, to show that the two calls are really still open and were not
  // answered early.
  EXPECT_FALSE(harness.answer(0).received);
  EXPECT_FALSE(harness.answer(1).received);
  {
    std::lock_guard lock(mu);
    // Changed under the lock so that a handler cannot miss it between testing the flag and going
    // to sleep. Two handlers wait, hence notify_all.
    release = true;
  }
  cv.notify_all();
  // The answers arrive on other threads, so they are read only after this wait. Index 0 is the
  // address ending in /a, index 1 the one ending in /fails.
  ASSERT_TRUE(harness.wait_answers());
  EXPECT_TRUE(harness.answer(0).ok);
  EXPECT_FALSE(harness.answer(1).ok);
  EXPECT_NE(harness.answer(1).json.find("The browser could not be opened."), std::string::npos) << harness.answer(1).json;
}

TEST(WrapperSupport, ImageExtensionAndSniffing) {
  // The type is matched as exact text: other case, a trailing space or a parameter all fall back
  // to jpg, as does an empty type.
  struct Ext {
    const char* mime;
    const char* ext;
  } exts[] = {{"image/webp", "webp"}, {"image/png", "png"},  {"image/gif", "gif"},
              {"image/jpeg", "jpg"},  {"image/PNG", "jpg"},  {"image/png ", "jpg"},
              {"image/png; charset=x", "jpg"}, {"", "jpg"}};
  for (const auto& e : exts) EXPECT_EQ(image_extension_for_mime(e.mime), e.ext) << e.mime;

  auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  // Data are std::string, and the PNG rows give their length: eight bytes are the full signature,
  // seven are one short and must not match. The four bytes after RIFF are arbitrary here, so the
  // size they stand for is not checked against the data.
  struct Sniff {
    std::string data;
    const char* type;  // nullptr: none
  } sniffs[] = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", nullptr},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1a", 7), nullptr},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", nullptr},
      {"RIFF\x01\x02\x03\x04WEBP", nullptr},  // twelve bytes are not enough
      {"RIFF\x01\x02\x03\x04WEBPV", "image/webp"},
      {"RIFF\x01\x02\x03\x04WAVEV", nullptr},
  };
  for (const auto& s : sniffs) {
    auto b = bytes(s.data);
    auto t = journal_attachment::sniff_image_type(b);
    if (s.type) {
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, s.type);
    } else {
      EXPECT_FALSE(t);
    }
  }
}

TEST(WrapperSupport, StoredNamesAndFingerprints) {
  std::vector<std::uint8_t> pic{1, 2, 3};
  // The name is the 8 characters of "journal-" and 16 hex digits, 24 in all, which is why the
  // digit check below starts at position 8.
  auto a = journal_attachment::file_name(pic, 1000);
  auto b = journal_attachment::file_name(pic, 1001);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_TRUE(a.starts_with("journal-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  // The same picture with another second argument gets another name, while equal arguments repeat
  // the name, so it depends on nothing else such as a random value.
  EXPECT_NE(a, b);
  EXPECT_EQ(a, journal_attachment::file_name(pic, 1000));
  // Both pairs join to "abc". The fingerprint has to mark where the first part ends, or moving a
  // character from one field to the other would go unnoticed.
  EXPECT_NE(speech::credential_fingerprint("ab", "c"), speech::credential_fingerprint("a", "bc"));
  EXPECT_EQ(speech::credential_fingerprint("eastus", "key"), speech::credential_fingerprint("eastus", "key"));
  // SipHash-1-3 of nothing under the zero key (the reference implementation's value).
  EXPECT_EQ(SipHash13().finish(), 0xd1fba762150c532cULL);
}

TEST(WrapperSupport, PythonRuntimeState) {
  using namespace python_runtime;
  // Each state writes its own set of keys after state. Absent tells which version would be
  // installed and its download size, ready gives the version found, here 3.12.1 and not the
  // default, and damaged gives only the reason. The texts are compared whole, so key order counts.
  EXPECT_EQ(default_spec_json(NothingInstalled{}),
            "{\"state\":\"absent\",\"pythonVersion\":\"3.12.14\",\"downloadBytes\":21980002}");
  EXPECT_EQ(default_spec_json(Installed{"3.12.1"}), "{\"state\":\"ready\",\"pythonVersion\":\"3.12.1\"}");
  EXPECT_EQ(default_spec_json(Damaged{"missing python"}), "{\"state\":\"damaged\",\"reason\":\"missing python\"}");
}

}  // namespace
}  // namespace kova::app

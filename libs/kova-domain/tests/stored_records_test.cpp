// The small records kept as JSON beside their rows and handed to the UI: object and array
// forms read alike, and the text and value writers give the same members in the same order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova/domain/chat.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/news.hpp"
#include "kova/json/json.hpp"

namespace {

using namespace kova::domain;

template <class T>
void expect_forms(const std::string& object, const std::string& array, const std::string& written) {
  auto from_object = kova::json::read_text<T>(object);
  auto from_array = kova::json::read_text<T>(array);
  ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(kova::json::to_json(*from_object), written);
  // The UI's value form holds the same members (objects keyed in byte order there).
  auto parsed = kova::json::parse(written);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(kova::json::to_value(*from_object), *parsed);
  // The value road reads the UI form back to the same record.
  auto from_value = kova::json::read<T>(*parsed);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, *from_object);
}

TEST(StoredRecordForms, NewsItem) {
  expect_forms<NewsItem>(
      R"({"impact":{"high":null},"id":"n1","headline":"H","source":"Wire","sourceKind":"telegram","category":"macro",)"
      R"("publishedAt":"yesterday","symbols":["SPY"],"extra":[1]})",
      R"(["n1","H",null,null,"Wire","telegram","macro",null,null,"yesterday",["SPY"],null,"high"])",
      R"({"id":"n1","headline":"H","summary":null,"url":null,"source":"Wire","sourceKind":"telegram","category":"macro",)"
      R"("sourceType":null,"region":null,"publishedAt":"yesterday","symbols":["SPY"],"imageUrl":null,"impact":"high"})");
  // Every one of the 13 elements is needed in the array form.
  EXPECT_FALSE(kova::json::read_text<NewsItem>(R"(["n1","H",null,null,"Wire","telegram","macro",null,null,"y",[],null])"));
}

TEST(StoredRecordForms, MarketDigestEdition) {
  expect_forms<MarketDigestEdition>(
      R"({"messageId":-1,"channel":"c","digestDate":"2024-05-09","session":"evening","postedAt":"t","periodLabel":"",)"
      R"("bulletCount":1,"sections":[["top-stories","Top Stories",[["h","d"]]]]})",
      R"([-1,"c","2024-05-09","evening","t","",null,1,[{"key":"top-stories","title":"Top Stories","items":[{"headline":"h","detail":"d"}]}]])",
      R"({"messageId":-1,"channel":"c","digestDate":"2024-05-09","session":"evening","postedAt":"t","periodLabel":"",)"
      R"("messagesScanned":null,"bulletCount":1,"sections":[{"key":"top-stories","title":"Top Stories","items":[{"headline":"h","detail":"d"}]}]})");
}

TEST(StoredRecordForms, ChatReaction) {
  expect_forms<ChatReaction>(R"({"reactedByMe":true,"count":4294967295,"emoji":"x"})", R"(["x",4294967295,true])",
                             R"({"emoji":"x","count":4294967295,"reactedByMe":true})");
  for (const char* refused : {R"(["x",4294967296,true])", R"(["x",1])", R"({"emoji":"x","count":1,"reactedByMe":null})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(kova::json::read_text<ChatReaction>(refused).has_value());
  }
}

TEST(StoredRecordForms, InstrumentAndRealtimeInstrument) {
  expect_forms<RealtimeInstrument>(
      R"({"providerSymbol":"ES=F","instrument":{"id":" fut:ES ","symbol":"ES","displayName":"E-mini","assetClass":"future",)"
      R"("currency":"usd","contractMultiplier":"5e1"}})",
      R"([["fut:ES","ES","E-mini",{"future":null},"USD",null,"50"],"ES=F",null])",
      R"({"instrument":{"id":"fut:ES","symbol":"ES","displayName":"E-mini","assetClass":"future","currency":"USD",)"
      R"("exchange":null,"contractMultiplier":"50"},"providerSymbol":"ES=F","providerDataset":null})");
  // Zero and negative multipliers read (the instrument cache is what keeps them from valuations).
  EXPECT_TRUE(kova::json::read_text<Instrument>(
      R"(["a","a","a","equity","USD","X","-1"])").has_value());
  EXPECT_FALSE(kova::json::read_text<Instrument>(R"(["a","a","a","equity","USD","X",1])").has_value());
  EXPECT_FALSE(kova::json::read_text<Instrument>(R"(["a","a","a","forex","USD","X","1"])").has_value());
}

}  // namespace

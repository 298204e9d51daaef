// Reading and writing a typical DM version 3 message (about 1 KB, a payload of mixed business
// fields) through our record reader and writer, with RapidJSON's bare parse of the same bytes
// beside it for reference.
#include <benchmark/benchmark.h>
// As in the reader.
#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/record.hpp"
#include "platform/json/writer.hpp"

namespace json = platform::json;

namespace {

constexpr std::string_view MESSAGE =
    R"({"messageTypeId":"CARD_PAYMENT_AUTH","orgId":1042,"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow","payload":{)"
    R"("amount":1250.75,"currency":"RUB","cardHash":"5f4dcc3b5aa765d61d8327deb882cf99e3b0c44298fc1c149afbf4c8996fb924",)"
    R"("cardBin":"427601","cardLast4":"1234","merchantId":"MRC-000187634","merchantName":"ООО \"Ромашка\" / Shop #12",)"
    R"("mcc":5411,"terminalId":"T9876543","channel":"POS","entryMode":"CHIP","isRecurring":false,)"
    R"("is3ds":true,"clientIp":"192.168.100.24","deviceId":"a3f1c9e2-77b4-4d0e-9c2a-1b5e8f0d6a44",)"
    R"("customerId":98765432101,"accountBalance":-15.5,"riskScorePrev":0.0375,"previousDecline":null,)"
    R"("geo":{"lat":55.751244,"lon":37.618423,"country":"RU","city":"Moscow","accuracyM":25},)"
    R"("items":[{"sku":"A-100","qty":2,"price":199.9},{"sku":"B-7","qty":1,"price":850.95}],)"
    R"("tags":["grocery","contactless","weekday"],"authCode":"A1B2C3","rrn":"412345678901",)"
    R"("note":"line1\nline2\ttabbed"}})";

struct Message {
  std::string message_type_id;
  std::uint16_t org_id = 0;
  std::string message_id;
  std::int64_t unix_timestamp_ms = 0;
  std::string timezone_id;
  json::Object payload;
};

}  // namespace

template <>
struct platform::json::Read<Message> {
  static std::expected<Message, Error> from(Reader& r) {
    return read_record<Message>(
        r, "DmMessageV3",
        {field<&Message::message_type_id>("messageTypeId"), field<&Message::org_id>("orgId"),
         field<&Message::message_id>("messageId"),
         field<&Message::unix_timestamp_ms>("unixTimestampMs"),
         field<&Message::timezone_id>("timezoneId"),
         field<&Message::payload>("payload", DEFAULTED)});
  }
};

namespace {

void write(std::string& out, const Message& m) {
  json::Writer w(out);
  w.begin_object();
  w.key("messageTypeId");
  w.string(m.message_type_id);
  w.key("orgId");
  w.integer(m.org_id);
  w.key("messageId");
  w.string(m.message_id);
  w.key("unixTimestampMs");
  w.integer(m.unix_timestamp_ms);
  w.key("timezoneId");
  w.string(m.timezone_id);
  w.key("payload");
  w.value(m.payload);
  w.end_object();
}

void BM_Tokenize(benchmark::State& state) {
  for (auto _ : state) {
    json::Reader r(MESSAGE);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_Tokenize);

void BM_ReadRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto message = json::read_document<Message>(MESSAGE);
    if (!message) {
      state.SkipWithError(message.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_WriteRecord(benchmark::State& state) {
  const auto message = json::read_document<Message>(MESSAGE);
  for (auto _ : state) {
    std::string out;
    write(out, *message);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteRecord);

void BM_ReadAndWriteRecord(benchmark::State& state) {
  for (auto _ : state) {
    const auto message = json::read_document<Message>(MESSAGE);
    std::string out;
    write(out, *message);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadAndWriteRecord);

constexpr unsigned RAPIDJSON_FLAGS =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

void BM_RapidJsonSaxNullHandler(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::StringStream stream(MESSAGE.data());  // MESSAGE ends in its literal's NUL
    rapidjson::BaseReaderHandler<> handler;
    rapidjson::Reader reader;
    benchmark::DoNotOptimize(reader.Parse<RAPIDJSON_FLAGS>(stream, handler));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_RapidJsonSaxNullHandler);

void BM_RapidJsonDocument(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<RAPIDJSON_FLAGS>(MESSAGE.data(), MESSAGE.size());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * MESSAGE.size()));
}
BENCHMARK(BM_RapidJsonDocument);

}  // namespace

/*
 * Fixed inputs that the benchmarks reuse. One JSON payload fragment is appended to two different
 * message headers. One list of name and text pairs feeds both the document builder below and the
 * TARN request benchmark. Every piece comes from literals, so each run sees identical bytes and
 * sizes.
 */
#pragma once
// A typical card payment, shared by the benchmarks: as a DM message (about 1 KB, a payload
// of mixed business fields) and as a TARN document (about 1 KB, 20 fields, one with
// entities and one with surrounding blanks).

#include <string>
#include <string_view>
#include <utility>

namespace bench {

// PAYLOAD starts at the key "payload" and ends with two closing braces, its own object's and the
// enclosing message's. It is valid JSON only after a header that opened the outer object and ends
// with a comma.
inline constexpr std::string_view PAYLOAD =
    R"("payload":{)"
    R"("amount":1250.75,"currency":"RUB","cardHash":"5f4dcc3b5aa765d61d8327deb882cf99e3b0c44298fc1c149afbf4c8996fb924",)"
    R"("cardBin":"427601","cardLast4":"1234","merchantId":"MRC-000187634","merchantName":"ООО \"Ромашка\" / Shop #12",)"
    R"("mcc":5411,"terminalId":"T9876543","channel":"POS","entryMode":"CHIP","isRecurring":false,)"
    R"("is3ds":true,"clientIp":"192.168.100.24","deviceId":"a3f1c9e2-77b4-4d0e-9c2a-1b5e8f0d6a44",)"
    R"("customerId":98765432101,"accountBalance":-15.5,"riskScorePrev":0.0375,"previousDecline":null,)"
    R"("geo":{"lat":55.751244,"lon":37.618423,"country":"RU","city":"Moscow","accuracyM":25},)"
    R"("items":[{"sku":"A-100","qty":2,"price":199.9},{"sku":"B-7","qty":1,"price":850.95}],)"
    R"("tags":["grocery","contactless","weekday"],"authCode":"A1B2C3","rrn":"412345678901",)"
    R"("note":"line1\nline2\ttabbed"}})";

// MESSAGE_V3 and MESSAGE_V2 share PAYLOAD and differ only in their header fields, so a cost
// difference between them comes from the header. They are const rather than constexpr because
// std::string concatenation runs at static initialisation.
inline const std::string MESSAGE_V3 =
    R"({"messageTypeId":"CARD_PAYMENT_AUTH","orgId":1042,"messageId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("unixTimestampMs":1715930130123,"timezoneId":"Europe/Moscow",)" +
    std::string(PAYLOAD);

inline const std::string MESSAGE_V2 =
    R"({"messageDomain":"cards","messageTypeId":"CARD_PAYMENT_AUTH","messageId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("isoTimestamp":"2024-05-17T10:15:30.123+03:00",)" +
    std::string(PAYLOAD);

// Each pair becomes one child element: the first item is the tag name, the second the text,
// inserted verbatim. MerchantName therefore keeps its references escaped, and Note keeps its
// surrounding blanks for the reader to trim. tarn_bench's request writer also reads this list, so
// renaming a field changes both benchmarks.
inline constexpr std::pair<const char*, const char*> FIELDS[] = {
    {"Amount", "1250.00"},
    {"Currency", "EUR"},
    {"CardNumberHash", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
    {"CardExpiry", "2027-11"},
    {"MerchantId", "MRC-0042-7781"},
    {"MerchantName", "Fish &amp; Chips &lt;Harbour&gt; Ltd &#x2014; Pier&#39;s End"},
    {"MerchantCategory", "5812"},
    {"TerminalId", "T-99812"},
    {"ClientIp", "203.0.113.54"},
    {"DeviceId", "a1b2c3d4e5f60718"},
    {"UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0"},
    {"AccountId", "ACC-000123456"},
    {"CustomerEmailHash", "5d41402abc4b2a76b9719d911017c592"},
    {"Country", "DE"},
    {"City", "Hamburg"},
    {"PostalCode", "20457"},
    {"TransactionTime", "2024-05-17T10:21:33.512Z"},
    {"Channel", "ECOM"},
    {"ThreeDsResult", "Y"},
    {"Note", "  second attempt after timeout  "},
};

inline std::string sample_tarn_document() {
  // The root's attributes are written here, not taken from FIELDS. The result has no XML
  // declaration and no whitespace between elements.
  std::string doc = R"(<TARN Version="1" MessageId="7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f" )"
                    R"(MessageTypeId="Payment" Channel="web">)";
  // Texts are appended without escaping. This yields well-formed XML because the texts in FIELDS
  // contain no markup characters except as references.
  for (const auto& [name, text] : FIELDS) {
    doc += '<';
    doc += name;
    doc += '>';
    doc += text;
    doc += "</";
    doc += name;
    doc += '>';
  }
  // Each call builds and returns a new string, so each caller owns its copy.
  doc += "</TARN>";
  return doc;
}

}  // namespace bench

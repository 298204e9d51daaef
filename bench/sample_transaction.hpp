#pragma once
// A typical card payment as a TARN document, shared by the benchmarks that read or write
// one: about 1 KB, 20 fields, one with entities and one with surrounding blanks.

#include <string>
#include <utility>

namespace bench {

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
  std::string doc = R"(<TARN Version="1" MessageId="7f3c2a10-1b2e-4c5d-9e8f-0a1b2c3d4e5f" )"
                    R"(MessageTypeId="Payment" Channel="web">)";
  for (const auto& [name, text] : FIELDS) {
    doc += '<';
    doc += name;
    doc += '>';
    doc += text;
    doc += "</";
    doc += name;
    doc += '>';
  }
  doc += "</TARN>";
  return doc;
}

}  // namespace bench
